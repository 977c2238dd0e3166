// What sharing the screen costs: the frame broadcast under four workloads on
// a private Xvfb of 1920 × 1080, one viewer on a loopback session at quality
// 55, next to TurboJPEG encoding the same full frame alone and ffmpeg's
// x11grab + MJPEG capturing the same screen at the same rate.
//
// Cost is CPU per frame period (1/15 s): the broadcast thread's own CPU plus
// the extra CPU the X server spends because of it (its CPU with the
// broadcast running minus its CPU for the workload alone).
//
// Usage: morvask_bench_broadcast [seconds per measurement, default 6]
//                                [runs of each broadcast measurement, default 3]
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/msg.h"
#include "host/broadcast.h"
#include "host/capturer.h"
#include "host/frame_diff.h"
#include "platform/dispatch.h"
#include "platform/jpeg.h"
#include "session/peer.h"
#include "tests/support/loopback.h"
#include "tests/support/proc_stats.h"
#include "tests/support/xvfb.h"
#include "workload.h"

using namespace morvask;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A settling time before a measurement: `full` seconds for the measurements
// of the default length and longer, shorter for the brief ones of a smoke
// run (whose figures nobody reads).
std::chrono::duration<double> warmUp(double measureSeconds, double full) {
    // A quarter of the measuring time, kept between 0.2 s and `full`: with `full` at 1.5,
    // measuring for 2 s gives 0.5 s and measuring for 6 s gives 1.5 s.
    return std::chrono::duration<double>(std::clamp(measureSeconds / 4, 0.2, full));
}

// The rate that turns CPU seconds into a cost per frame period. The -framerate given to ffmpeg
// must stay equal to it, or the two costs no longer compare.
constexpr double kFps = 15.0;

// Counts the calling thread alone, so it must be called on the thread being measured. Only
// differences between two readings on the same thread mean anything.
double threadCpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// Returns the child's process ID, or -1 when fork fails. A program that can't be run shows only as
// the child's exit status 127. With `stdoutFd` given, the child's standard output goes there.
pid_t spawn(const std::vector<std::string>& args, int stdoutFd = -1) {
    pid_t pid = fork();
    if (pid == 0) {
        if (stdoutFd >= 0) dup2(stdoutFd, 1);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

void stopChild(pid_t pid) {
    // kill() takes 0 and negative numbers as process groups or every process, so a failed fork's
    // -1 must not reach it.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// Takes the nearest rank without interpolating: 5 values at p = 0.9 give 0.9 * 4 + 0.5 = 4.1, so
// index 4, the largest. The vector is a copy, so the caller's order stays.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * (v.size() - 1) + 0.5))];
}

// One broadcast pass. `cpu` is the thread's running total at the end of the pass, not the cost of
// that pass; `busyMs` is that pass's own duration.
struct Sample {
    Clock::time_point at;
    double cpu;
    double busyMs;
    std::size_t bytes;
};

// `hostMs` and `xExtraMs` are CPU milliseconds per frame period, while `p50` and `p90` are elapsed
// milliseconds of a pass. ffmpeg() leaves the pass figures at zero, as it sees no passes.
struct Measured {
    double hostMs = 0, xExtraMs = 0, bytesPerSec = 0, p50 = 0, p90 = 0;
    std::size_t passes = 0;
};

// The viewer end: reads and drops records, counting frame bytes.
struct Viewer {
    ClipSets clipSets;  // the Peer's; it receives none
    test::SockPair p = test::loopbackPair();
    std::shared_ptr<SecureChannel> hostCh = std::make_shared<SecureChannel>(p.a);
    std::shared_ptr<SecureChannel> ch = std::make_shared<SecureChannel>(p.b);
    std::shared_ptr<HostViewer> hv = std::make_shared<HostViewer>();
    std::atomic<std::size_t> frameBytes{0};
    std::thread reader;

    // Both ends get the same random keys directly, without a handshake. The quality is set before
    // the viewer joins the broadcast and has to match the 55 used in turbo() and in the printed
    // heading.
    Viewer(const std::shared_ptr<UiDispatch>& ui, ThreadOwner& threads) {
        const Bytes enc = SecureChannel::random(32), mac = SecureChannel::random(32);
        hostCh->setKeys(enc, mac);
        ch->setKeys(enc, mac);
        hv->peer = std::make_shared<Peer>(hostCh, ui, nullptr, threads, clipSets);
        hv->quality = 55;
        // The loop has no other way out than the ConnectionError thrown once the sockets are
        // closed. Reading all the time also keeps the socket from filling up and slowing the
        // sender.
        reader = std::thread([this] {
            try {
                for (;;) {
                    auto r = ch->receive();
                    if (r.type == Msg::frame) frameBytes += r.payload.size();
                }
            } catch (const ConnectionError&) {
            }
        });
    }
    ~Viewer() {
        // The sockets are closed before the join; otherwise the reader would stay blocked in
        // receive() and the join would not return.
        p.a->close();
        p.b->close();
        reader.join();
    }
};

class Bench {
public:
    Bench(pid_t xvfb, std::shared_ptr<UiDispatch> ui, double seconds)
        : xvfb_(xvfb), ui_(std::move(ui)), seconds_(seconds) {}

    // X server CPU for the workload alone over the measuring time.
    double xBaseline() {
        // The server's CPU counter covers its whole life, so the difference of two readings is
        // taken. The workload must already be running.
        const double x0 = test::cpuSeconds(xvfb_);
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds_));
        return test::cpuSeconds(xvfb_) - x0;
    }

    // Runs one broadcast to one viewer and measures it after a settling time. `xBase` is the
    // result of xBaseline() under the same workload.
    Measured broadcast(double xBase) {
        auto st = std::make_shared<SharingState>();
        st->sharing = true;
        // Declared before the viewer and so destroyed after it, when the viewer's sockets are
        // already closed.
        ThreadOwner threads;  // the session's
        Viewer v(ui_, threads);
        {
            std::lock_guard g(st->peersLock);
            st->hostPeers.push_back(v.hv);
        }
        std::mutex m;
        std::vector<Sample> samples;
        Broadcast broadcast(st);  // after what its threads use: joins them first
        broadcast.start({}, [&](std::chrono::nanoseconds busy, std::size_t bytes) {
            // Runs on the broadcast's own thread, which is what makes threadCpu() read the right
            // counter. The sample is taken before locking, so waiting for the lock does not shift
            // its time.
            const Sample s{Clock::now(), threadCpu(), busy.count() / 1e6, bytes};
            std::lock_guard g(m);
            samples.push_back(s);
        });
        std::this_thread::sleep_for(warmUp(seconds_, 1.5));  // past the first complete frame
        const auto t0 = Clock::now();
        const double x0 = test::cpuSeconds(xvfb_);
        const std::size_t b0 = v.frameBytes;
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds_));
        const double x1 = test::cpuSeconds(xvfb_);
        const std::size_t b1 = v.frameBytes;
        const auto t1 = Clock::now();
        {
            std::lock_guard g(st->peersLock);
            st->hostPeers.clear();
        }
        broadcast.stop();
        broadcast.waitEnd(10s);

        Measured r;
        std::vector<double> busy;
        const Sample* first = nullptr;
        const Sample* last = nullptr;
        // Reading without the lock relies on waitEnd having seen the broadcast end.
        for (const auto& s : samples) {
            // Drops the passes of the settling time and those made while stopping.
            if (s.at < t0 || s.at > t1) continue;
            if (!first) first = &s;
            last = &s;
            busy.push_back(s.busyMs);
        }
        const double wall = std::chrono::duration<double>(t1 - t0).count();
        // CPU totals need two samples to give a difference, and the time between those same two is
        // the divisor. With 0.087 s of CPU over 5.8 s, the span holds 87 frame periods and the
        // cost is 1 ms. With fewer than two samples the cost stays 0.
        if (first && last && last != first) {
            const double span = std::chrono::duration<double>(last->at - first->at).count();
            r.hostMs = (last->cpu - first->cpu) / (span * kFps) * 1000;
        }
        // The baseline is scaled to the time really measured, since sleeps overrun. With `xBase`
        // 0.30 s, 0.48 s used and 6 s for both, 0.18 s over 90 periods gives 2 ms. Noise can push
        // the difference below zero, which is cut to 0.
        r.xExtraMs = std::max(0.0, (x1 - x0) - xBase * wall / seconds_) / (wall * kFps) * 1000;
        r.bytesPerSec = double(b1 - b0) / wall;
        r.p50 = percentile(busy, 0.5);
        r.p90 = percentile(busy, 0.9);
        r.passes = busy.size();
        return r;
    }

    // ffmpeg capturing the same screen at the same rate into MJPEG.
    Measured ffmpeg(const std::string& display, double xBase) {
        int fds[2];
        if (pipe(fds) != 0) return {};
        // Read before ffmpeg starts, so what its start costs the X server counts too.
        const double x0 = test::cpuSeconds(xvfb_);
        const auto t0 = Clock::now();
        pid_t pid = spawn({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "x11grab", "-draw_mouse",
                           "0", "-framerate", "15", "-video_size", "1920x1080", "-i", display + ".0+0,0", "-t",
                           std::to_string(seconds_), "-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-q:v", "5", "-f",
                           "mjpeg", "pipe:1"},
                          fds[1]);
        // The parent's copy of the write end has to go, or the read loop would never see the end
        // of the data.
        close(fds[1]);
        std::size_t bytes = 0;
        char buf[65536];
        // Draining the pipe counts the output and keeps ffmpeg from blocking on a full pipe. The
        // loop ends when ffmpeg exits.
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) bytes += std::size_t(n);
        close(fds[0]);
        int status = 0;
        rusage ru{};
        // Gives the resource use of this one child, all its threads and its start included, in
        // user and system time.
        wait4(pid, &status, 0, &ru);
        const auto t1 = Clock::now();
        const double x1 = test::cpuSeconds(xvfb_);
        const double wall = std::chrono::duration<double>(t1 - t0).count();
        const double cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
        Measured r;
        // Divided by the length of the capture, not by the elapsed time, which also holds ffmpeg's
        // start: 6 s are 90 frame periods. The X server's baseline still scales with elapsed time,
        // because the workload runs throughout.
        r.hostMs = cpu / (seconds_ * kFps) * 1000;
        r.xExtraMs = std::max(0.0, (x1 - x0) - xBase * wall / seconds_) / (seconds_ * kFps) * 1000;
        r.bytesPerSec = double(bytes) / seconds_;
        return r;
    }

    // Passes without damage tracking, as first written: a whole capture,
    // a comparison of every tile and a copy of the whole picture each pass.
    Measured plainStillPasses(double xBase) {
        Capturer c;
        if (!c.prepare()) return {};
        // This first grab only supplies the picture's size for the buffer below; the timed passes
        // grab anew.
        auto g = c.grab(true);
        if (!g) return {};
        const BgrxView pic = g->picture;
        std::vector<std::uint8_t> prev(std::size_t(pic.width) * pic.height * 4);
        std::vector<double> busy;
        double cpu = 0;
        const double x0 = test::cpuSeconds(xvfb_);
        const auto t0 = Clock::now();
        while (Clock::now() - t0 < std::chrono::duration<double>(seconds_)) {
            const auto start = Clock::now();
            const double c0 = threadCpu();
            g = c.grab(true);
            if (!g) break;
            // The result is dropped, as only the cost of comparing matters. The first pass
            // compares with a zeroed buffer, later ones with the picture before.
            diffTiles(g->picture, BgrxView{prev.data(), pic.width, pic.height, std::size_t(pic.width) * 4}, nullptr);
            // Copies width * height * 4 bytes in one piece, 8,294,400 for 1920 × 1080. This needs
            // rows without padding and a picture size that does not change between grabs.
            std::memcpy(prev.data(), g->picture.pixels, prev.size());
            cpu += threadCpu() - c0;
            busy.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            // Counted from the start of the pass, so its own duration does not lengthen the
            // interval; a pass that overruns is followed by the next at once.
            std::this_thread::sleep_until(start + Broadcast::kPassInterval);
        }
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        const double x1 = test::cpuSeconds(xvfb_);
        Measured r;
        // Divided by the passes made, so one pass stands for one frame period.
        r.hostMs = cpu / busy.size() * 1000;
        r.xExtraMs = std::max(0.0, (x1 - x0) - xBase * wall / seconds_) / busy.size() * 1000;
        r.p50 = percentile(busy, 0.5);
        r.p90 = percentile(busy, 0.9);
        r.passes = busy.size();
        return r;
    }

    // TurboJPEG alone on the full frame now on the screen, quality 55:
    // encoding the same picture again and again (warm: it stays in the
    // caches, the encoder's limit), and each time a picture just captured
    // (cold: as in a pass, where the X server has just written it).
    struct Turbo {
        double warm = 0, cold = 0;
    };
    // Any failed capture or encoding ends the measurement early, and the figures not yet computed
    // stay 0.
    Turbo turbo() {
        Turbo t;
        Capturer c;
        if (!c.prepare()) return t;
        std::vector<double> warm, cold;
        for (int i = 0; i < 30; ++i) {
            auto g = c.grab(true);
            if (!g) return t;
            // The clock starts after the grab, so only the encoding is counted.
            double c0 = threadCpu();
            if (!jpegData(g->picture, 55)) return t;
            cold.push_back((threadCpu() - c0) * 1000);
            std::this_thread::sleep_for(30ms);
        }
        // One capture serves all the warm rounds, and they run without a pause so that the picture
        // stays in the caches.
        auto g = c.grab(true);
        if (!g) return t;
        for (int i = 0; i < 30; ++i) {
            const double c0 = threadCpu();
            if (!jpegData(g->picture, 55)) return t;
            warm.push_back((threadCpu() - c0) * 1000);
        }
        t.warm = percentile(warm, 0.5);
        t.cold = percentile(cold, 0.5);
        return t;
    }

private:
    pid_t xvfb_;
    std::shared_ptr<UiDispatch> ui_;
    double seconds_;
};

// Prints one table line, whose widths must match the heading in main. `passTimes` is false for
// ffmpeg, which has no pass figures.
void row(const char* what, const Measured& m, bool passTimes = true) {
    std::printf("  %-34s %7.2f %7.2f %7.2f %10.0f", what, m.hostMs, m.xExtraMs, m.hostMs + m.xExtraMs, m.bytesPerSec / 1024);
    if (passTimes) std::printf(" %7.2f %7.2f %6zu", m.p50, m.p90, m.passes);
    std::printf("\n");
}

const char* verdict(bool ok) { return ok ? "met" : "MISSED"; }

}  // namespace

int main(int argc, char** argv) {
    // The program starts itself again with this option to draw the workload. It must be handled
    // before the X server is started, or each workload would bring up a server of its own.
    if (argc >= 3 && std::string(argv[1]) == "--workload") return bench::runWorkload(argv[2], 1e9);
    const double seconds = argc >= 2 ? std::atof(argv[1]) : 6.0;
    // At least one round, since the median below needs an element to pick.
    const int rounds = argc >= 3 ? std::max(1, std::atoi(argv[2])) : 3;

    // Declared first and so destroyed last, after the objects that use its screen.
    test::Xvfb server("1920x1080");
    test::ScopedDisplay use(server.display());
    // QCoreApplication keeps references to these, so they must live as long as it does. The
    // benchmark's own arguments are not passed on.
    int qargc = 1;
    char name[] = "morvask-bench";
    char* qargv[] = {name, nullptr};
    QCoreApplication app(qargc, qargv);
    auto ui = makeQtDispatch();
    Bench bench(server.pid(), ui, seconds);

    std::printf("Frame broadcast on Xvfb 1920x1080 (%s), one viewer on loopback, quality 55, %s chroma;\n"
                "workload changes the screen 15 times a second; %.0f s per measurement. CPU in ms per frame "
                "period (66.7 ms).\n\n",
                server.display().c_str(), chromaFor(55) == ChromaSampling::s420 ? "4:2:0" : chromaFor(55) == ChromaSampling::s422 ? "4:2:2" : "4:4:4", seconds);
    std::printf("  %-34s %7s %7s %7s %10s %7s %7s %6s\n", "", "host", "X extra", "total", "KiB/s", "p50 ms", "p90 ms",
                "passes");

    const char* scenarios[] = {"still", "tile", "text", "picture"};
    // Indexed like `scenarios`; the targets below rely on 0 being still, 1 tile and 3 picture.
    Measured ours[4], ff[4];
    Bench::Turbo turbo;
    Measured plain;
    char exe[4096] = {};
    // readlink adds no terminating zero; the zeroed buffer and the byte held back provide it.
    if (readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) return 1;
    // The machine is shared: each measurement of the broadcast is taken
    // `rounds` times and the run with the median total reported.
    for (int i = 0; i < 4; ++i) {
        // One workload process runs through all measurements of its scenario, so the broadcast and
        // ffmpeg meet the same changes on the screen.
        pid_t w = spawn({exe, "--workload", scenarios[i]});
        std::this_thread::sleep_for(warmUp(seconds, 2));
        std::vector<Measured> runs;
        double xBase = 0;
        for (int r = 0; r < rounds; ++r) {
            // Taken anew before each run, so that a slow drift in the machine's load affects both
            // alike. The last round's value also serves ffmpeg and the plain passes.
            xBase = bench.xBaseline();
            runs.push_back(bench.broadcast(xBase));
        }
        std::sort(runs.begin(), runs.end(),
                  [](const Measured& a, const Measured& b) { return a.hostMs + a.xExtraMs < b.hostMs + b.xExtraMs; });
        // Three runs give index 1, the middle one; an even count gives the upper of the two middle
        // runs, such as index 2 of four.
        ours[i] = runs[runs.size() / 2];
        row((std::string("broadcast, ") + scenarios[i]).c_str(), ours[i]);
        if (rounds > 1)
            std::printf("  %-34s %7s %7s %5.2f..%-5.2f\n", "  (range of the runs)", "", "",
                        runs.front().hostMs + runs.front().xExtraMs, runs.back().hostMs + runs.back().xExtraMs);
        ff[i] = bench.ffmpeg(server.display(), xBase);
        row((std::string("ffmpeg x11grab mjpeg, ") + scenarios[i]).c_str(), ff[i], false);
        if (i == 0) {
            plain = bench.plainStillPasses(xBase);
            row("passes without damage, still", plain);
        }
        // Must come before stopChild: the picture workload is still drawing, so the encoder gets
        // the same kind of frame as the broadcast it is compared with.
        if (i == 3) turbo = bench.turbo();
        stopChild(w);
    }
    std::printf("  %-34s %7.2f\n", "TurboJPEG alone, same frame (warm)", turbo.warm);
    std::printf("  %-34s %7.2f\n\n", "TurboJPEG alone, fresh frame (cold)", turbo.cold);

    const double still = ours[0].hostMs + ours[0].xExtraMs, tile = ours[1].hostMs + ours[1].xExtraMs;
    const double full = ours[3].hostMs + ours[3].xExtraMs, ffFull = ff[3].hostMs + ff[3].xExtraMs;
    double p90 = 0;
    // The worst of the four scenarios has to meet the target, not their average.
    for (const auto& m : ours) p90 = std::max(p90, m.p90);
    std::printf("Targets:\n");
    std::printf("  still screen          %6.2f ms per frame period  (target < 1 ms)      %s\n", still, verdict(still < 1));
    std::printf("  one 64x64 tile        %6.2f ms per frame period  (target < 3 ms)      %s\n", tile, verdict(tile < 3));
    // The ratio compares totals, X server included: 6 ms against ffmpeg's 15 ms gives 0.4 and
    // meets the target.
    std::printf("  full change / ffmpeg  %6.2f                      (target <= 0.5)      %s\n", full / ffFull,
                verdict(full / ffFull <= 0.5));
    // Held against the warm figure, the stricter one when encoding from the caches is faster; the
    // ratio to a fresh frame is printed without a verdict.
    std::printf("  full change / TurboJPEG alone %6.2f              (target <= 1.3)      %s\n", full / turbo.warm,
                verdict(full / turbo.warm <= 1.3));
    std::printf("  full change / TurboJPEG on a fresh frame %6.2f   (for comparison)\n", full / turbo.cold);
    std::printf("  pass time p90, worst  %6.2f ms                   (target < 33 ms)     %s\n", p90, verdict(p90 < 33));
    // The floor of 0.001 ms avoids a division by zero when the still screen costs nothing
    // measurable.
    std::printf("  still screen, damage vs. whole-screen passes: %.2f x less CPU\n",
                (plain.hostMs + plain.xExtraMs) / std::max(still, 1e-3));
    // A missed target shows only in the printed text; the exit status stays 0.
    return 0;
}
