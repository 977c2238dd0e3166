// morvask-host sharing a GNOME desktop on Wayland next to sharing an X
// display, on the same workloads, drawn by the same test window (a Qt
// client: native Wayland in a headless GNOME session with mutter, xcb on a
// private Xvfb), both 1280 × 800, one viewer on loopback:
//
//   still   nothing changes
//   small   a 64 × 64 square moves to a new place 60 times a second
//   full    the whole window changes colour 60 times a second
//
// For each: the host's CPU per frame period (66.7 ms, the broadcast's
// pass), the display server's extra CPU per frame period (mutter with
// PipeWire and WirePlumber, or Xvfb, with the host sharing, minus the same
// workload without it), and the frames per second the viewer receives.
// Then the change-to-frame latency: after a quiet moment of 150–650 ms the
// window is told to paint a 20 × 20 square; the time until the viewer has
// read the next frame (p50, p95).
//
// Usage: morvask_bench_wayland [rounds, default 40] [reference morvask-host]
// With a reference host binary (another build), the X11 figures are
// measured for it too and printed as ratios, so that a change of the X11
// path shows.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "core/msg.h"
#include "tests/support/gnome_session.h"
#include "tests/support/host_process.h"
#include "tests/support/loopback.h"
#include "tests/support/proc_stats.h"
#include "tests/support/test_viewer.h"
#include "tests/support/test_window.h"
#include "tests/support/xvfb.h"

using namespace morvask;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kPassword = "ölçüm-şifresi 9";
constexpr double kPeriod = 1.0 / 15;  // seconds, the broadcast's pass
constexpr auto kMeasure = 4s;

struct Figures {
    double hostCpu = 0, serverExtra = 0, fps = 0;  // CPU in ms per frame period
};
struct Result {
    Figures still, small, full;
    double p50 = 0, p95 = 0;
};

// The desktop under the host: where the window and the host run, and the
// display server's processes.
struct Desk {
    std::vector<std::string> windowEnv;
    std::vector<std::string> hostEnv;  // for HostOptions::sessionEnv; empty on X11
    std::string display;               // X11
    std::vector<pid_t> server;
    std::string logDir;
};

double serverCpu(const Desk& d) {
    double s = 0;
    for (pid_t p : d.server) s += test::cpuSeconds(p);
    return s;
}

// The display server's CPU seconds per second under a workload, without sharing.
double baseline(const Desk& d, test::TestWindow& w, const char* anim) {
    w.send(std::string("anim ") + anim);
    std::this_thread::sleep_for(500ms);
    const double c0 = serverCpu(d);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(kMeasure);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const double c = (serverCpu(d) - c0) / secs;
    w.send("anim stop");
    return c;
}

Figures measure(const Desk& d, test::TestWindow& w, test::HostProcess& host, test::TestViewer& v, const char* anim,
                double serverBase) {
    w.send(std::string("anim ") + anim);
    std::this_thread::sleep_for(500ms);
    while (v.waitFor(Msg::frame, 50ms)) {
    }
    const double h0 = test::cpuSeconds(host.pid()), s0 = serverCpu(d);
    const auto t0 = Clock::now(), end = t0 + kMeasure;
    int frames = 0;
    while (Clock::now() < end)
        if (v.waitFor(Msg::frame, std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()) + 1ms))
            ++frames;
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const double periods = secs / kPeriod;
    Figures f;
    f.hostCpu = (test::cpuSeconds(host.pid()) - h0) * 1000 / periods;
    f.serverExtra = ((serverCpu(d) - s0) - serverBase * secs) * 1000 / periods;
    f.fps = frames / secs;
    w.send("anim stop");
    std::this_thread::sleep_for(300ms);
    return f;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

Result run(const Desk& d, int rounds, const std::string& hostBinary) {
    Result r;
    test::TestWindow w(d.windowEnv, d.logDir);
    if (!w.waitLine("shown 1280x800", 20s)) {
        std::fprintf(stderr, "the test window did not show:\n%s\n", w.output().c_str());
        std::exit(1);
    }
    const double baseStill = baseline(d, w, "stop"), baseSmall = baseline(d, w, "small"),
                 baseFull = baseline(d, w, "full");

    test::HostOptions o;
    o.binary = hostBinary;
    o.display = d.display;
    o.password = kPassword;
    o.port = test::freePort();
    o.sessionEnv = d.hostEnv;
    test::HostProcess host(o);
    if (!host.waitLine("Paylaşım açık. ID: ")) {
        std::fprintf(stderr, "the host did not start:\n%s\n", host.output().c_str());
        std::exit(1);
    }
    auto v = test::TestViewer::direct(o.port);
    if (v->login(kPassword) != test::TestViewer::Outcome::accepted || !v->waitFor(Msg::frame)) {
        std::fprintf(stderr, "no viewer session:\n%s\n", host.output().c_str());
        std::exit(1);
    }
    r.still = measure(d, w, host, *v, "stop", baseStill);
    r.small = measure(d, w, host, *v, "small", baseSmall);
    r.full = measure(d, w, host, *v, "full", baseFull);

    std::mt19937 rng(7);
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150 + rng() % 500));
        while (v->waitFor(Msg::frame, 0ms)) {
        }
        char cmd[64];
        std::snprintf(cmd, sizeof cmd, "fill %06x %d %d 20 20", unsigned(rng() & 0xffffff), int(rng() % 1200),
                      int(rng() % 760));
        const auto t0 = Clock::now();
        w.send(cmd);
        if (v->waitFor(Msg::frame, 5s)) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    r.p50 = percentile(ms, 0.5);
    r.p95 = percentile(ms, 0.95);
    host.stop();
    return r;
}

void print(const char* name, const Result& r) {
    std::printf("%-22s %9s %9s %9s | %9s %9s %9s | %6s %6s %6s | %7s %7s\n", name, "host", "", "", "server+", "", "",
                "fps", "", "", "p50", "p95");
    std::printf("%-22s %9.2f %9.2f %9.2f | %9.2f %9.2f %9.2f | %6.1f %6.1f %6.1f | %7.1f %7.1f\n", "", r.still.hostCpu,
                r.small.hostCpu, r.full.hostCpu, r.still.serverExtra, r.small.serverExtra, r.full.serverExtra,
                r.still.fps, r.small.fps, r.full.fps, r.p50, r.p95);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 40;
    const std::string reference = argc > 2 ? argv[2] : "";
    std::printf("CPU in ms per frame period (66.7 ms): still / small / full; server+ is the display server's\n"
                "extra CPU while the host shares; fps received by the viewer; change-to-frame latency in ms.\n\n");

    Result x11, x11ref, gnome;
    {
        test::Xvfb xvfb("1280x800");
        Desk d;
        d.display = xvfb.display();
        d.windowEnv = {"DISPLAY=" + xvfb.display(), "QT_QPA_PLATFORM=xcb"};
        d.server = {xvfb.pid()};
        d.logDir = std::filesystem::temp_directory_path().string();
        x11 = run(d, rounds, "");
        print("X11 (Xvfb)", x11);
        if (!reference.empty()) {
            x11ref = run(d, rounds, reference);
            print("X11, reference build", x11ref);
        }
    }
    {
        test::GnomeSession session;
        Desk d;
        d.windowEnv = session.env();
        d.windowEnv.push_back("QT_QPA_PLATFORM=wayland");
        d.hostEnv = session.env();
        for (const char* name : {"mutter", "pipewire", "wireplumber"})
            d.server.push_back(std::stoi(test::readWholeFile(session.dir() + "/" + name + ".pid")));
        d.logDir = session.dir();
        gnome = run(d, rounds, "");
        print("GNOME (mutter, Wayland)", gnome);
    }
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("\nGNOME / X11: host CPU still %.2f, small %.2f, full %.2f; fps full %.2f; latency p50 %.2f, p95 %.2f\n",
                ratio(gnome.still.hostCpu, x11.still.hostCpu), ratio(gnome.small.hostCpu, x11.small.hostCpu),
                ratio(gnome.full.hostCpu, x11.full.hostCpu), ratio(gnome.full.fps, x11.full.fps),
                ratio(gnome.p50, x11.p50), ratio(gnome.p95, x11.p95));
    if (!reference.empty())
        std::printf("X11 this build / reference: host CPU still %.2f, small %.2f, full %.2f; fps full %.2f; "
                    "latency p50 %.2f, p95 %.2f\n",
                    ratio(x11.still.hostCpu, x11ref.still.hostCpu), ratio(x11.small.hostCpu, x11ref.small.hostCpu),
                    ratio(x11.full.hostCpu, x11ref.full.hostCpu), ratio(x11.full.fps, x11ref.full.fps),
                    ratio(x11.p50, x11ref.p50), ratio(x11.p95, x11ref.p95));
    return 0;
}
