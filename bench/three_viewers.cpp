// Three viewers of one real morvask-host on different links. The full-change
// workload (a full-screen moving picture, 15 changes a second) runs on a
// private Xvfb of 1920 × 1080; the host is the program itself, started as the
// tests start it (tests/support/host_process.h), from the path given, so the
// same benchmark measures an older build too; the viewers speak the wire with
// the program's own channel classes over 127.0.0.1.
//
//  1. A alone, reading at full speed for --alone seconds: its frames per
//     second, the reference.
//  2. A, B and C at once for --three seconds: A at full speed; B reading
//     through a token bucket of 2 Mbit/s with a 32 KiB SO_RCVBUF, so the
//     kernel holds no more than a few dozen KiB for it; C reads for 2 s, then
//     stops reading and never closes. A's frames per second against alone,
//     B's frames and bytes per second, when the host dropped C (its end of
//     C's connection leaves ESTABLISHED in /proc/net/tcp), and the host's
//     VmRSS each second: first, max, last and the slope over the second half.
//  3. The workload stops and a last change, a mark never seen before, is
//     drawn: how long until B's decoded picture equals the screen. B
//     decodes every frame onto a RemoteCanvas, as the viewer does. The
//     screen, read with XGetImage once the workload has ended, is
//     encoded and decoded with the program's JPEG coder at the host's
//     quality: that is exactly what a complete frame of this screen paints.
//     B's picture equals the screen when every 64 × 64 tile is within a mean
//     absolute difference of kTileTolerance levels (per pixel and colour) of
//     that rendering. A complete frame of the final screen matches it
//     exactly (this workload changes the whole screen, so B's frames are
//     complete ones); a frame of a smaller rectangle would differ only along
//     its edges, where the decoder's chroma upsampling has no neighbour. Two
//     complete frames one workload step apart differ by far more in every
//     tile (printed). Against the raw screen a tolerance would first have
//     to allow the JPEG error itself (printed too), leaving less room to
//     tell an old picture from the newest.
//
// It prints figures; it passes or fails nothing.
//
// Usage: morvask_bench_three_viewers [--host PATH] [--alone S, default 10]
//                                    [--three S, default 60]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "channel/secure_channel.h"
#include "core/error.h"
#include "core/msg.h"
#include "net/sock.h"
#include "platform/jpeg.h"
#include "tests/support/child_process.h"
#include "tests/support/host_process.h"
#include "tests/support/loopback.h"
#include "tests/support/proc_stats.h"
#include "tests/support/throttled_link.h"
#include "tests/support/xvfb.h"
#include "viewer/remote_canvas.h"
#include "workload.h"
// Last: Xlib's macros.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace morvask;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kW = 1920, kH = 1080;
constexpr int kQuality = 55;                  // the host's quality for a viewer that asks for none
constexpr double kThrottle = 2e6 / 8;         // B's reads, bytes per second
constexpr auto kReadsBeforeStall = 2s;        // C
constexpr double kTileTolerance = 2.0;        // levels, mean over a 64 × 64 tile
constexpr auto kEqualWait = 20s;              // phase 3 gives up after this
constexpr const char* kPassword = "üç izleyici 3";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One viewer: connects, logs in with the program's handshake and then reads
// records on a thread of its own, as its kind says.
class Viewer {
public:
    enum class Kind { fullSpeed, throttled, stalls };

    Viewer(Kind kind, int port) : kind_(kind) {
        if (kind == Kind::throttled) {
            link_ = test::ThrottledLink::connect(port, kThrottle);
            sock_ = link_->sock();
            localPort_ = link_->localPort();
        } else {
            const int fd = test::connectLoopback(port);
            if (fd < 0) throw std::runtime_error("cannot connect to the host");
            localPort_ = test::localPortOf(fd);
            sock_ = std::make_shared<Sock>(fd);
        }
        ch_ = std::make_shared<SecureChannel>(sock_);
    }
    ~Viewer() {
        sock_->close();
        if (reader_.joinable()) reader_.join();
        link_.reset();
    }

    // Handshake and admission; starts the reader.
    bool login() {
        sock_->setRecvTimeout(30);
        try {
            if (!ch_->viewerHandshake(kPassword)) return false;
            if (ch_->receive().type != Msg::accept) return false;
        } catch (const ConnectionError&) {
            return false;
        }
        sock_->setRecvTimeout(0);
        loggedIn_ = Clock::now();
        reader_ = std::thread([this] { read(); });
        return true;
    }

    int localPort() const { return localPort_; }
    Clock::time_point loggedIn() const { return loggedIn_; }
    // Bytes read from the host's connection (B: at the token bucket; the
    // others: frame payloads).
    std::size_t wireBytes() const { return link_ ? link_->bytesRead() : frameBytes_.load(); }

    // Frames that arrived within [from, to).
    int framesBetween(Clock::time_point from, Clock::time_point to) const {
        std::lock_guard g(m_);
        return int(std::count_if(frameTimes_.begin(), frameTimes_.end(), [&](auto t) { return t >= from && t < to; }));
    }
    std::size_t frameBytes() const { return frameBytes_; }
    bool waitFrames(int n, std::chrono::milliseconds limit) {
        std::unique_lock lk(m_);
        return cv_.wait_for(lk, limit, [&] { return int(frameTimes_.size()) >= n; });
    }

    // Throttled viewer: its picture as the viewer would show it, with the
    // arrival of the frame that made it and a number that grows with each.
    struct Shown {
        RemoteCanvas::Picture picture;
        Clock::time_point at;
        std::uint64_t seq = 0;
    };
    // Waits until the picture is newer than `seq` (or the time is up) and
    // calls f with it under the lock.
    template <class F>
    void withShown(std::uint64_t seq, Clock::time_point until, F f) {
        std::unique_lock lk(m_);
        cv_.wait_until(lk, until, [&] { return shown_.seq > seq; });
        f(shown_);
    }

private:
    void read() {
        RemoteCanvas canvas;
        for (;;) {
            if (kind_ == Kind::stalls && Clock::now() - loggedIn_ >= kReadsBeforeStall) return;  // never closes
            SecureChannel::Record r;
            try {
                r = ch_->receive();
            } catch (const ConnectionError&) {
                return;
            }
            if (r.type != Msg::frame) continue;
            const bool drawn = kind_ == Kind::throttled && canvas.drawFrame(r.payload);
            std::lock_guard g(m_);
            frameTimes_.push_back(Clock::now());
            frameBytes_ += r.payload.size();
            if (drawn && canvas.takeChanges(shown_.picture)) {
                shown_.at = frameTimes_.back();
                ++shown_.seq;
            }
            cv_.notify_all();
        }
    }

    const Kind kind_;
    int localPort_ = 0;
    std::unique_ptr<test::ThrottledLink> link_;
    std::shared_ptr<Sock> sock_;
    std::shared_ptr<SecureChannel> ch_;
    Clock::time_point loggedIn_;
    std::thread reader_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::vector<Clock::time_point> frameTimes_;
    std::atomic<std::size_t> frameBytes_{0};
    Shown shown_;
};

// The state of the host's end of the connection from a viewer's local port,
// from /proc/net/tcp ("01" established); empty when it is gone.
std::string hostSideState(int hostPort, int viewerPort) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string sl, local, remote, st;
        ls >> sl >> local >> remote >> st;
        auto port = [](const std::string& a) { return int(std::strtol(a.substr(a.find(':') + 1).c_str(), nullptr, 16)); };
        if (port(local) == hostPort && port(remote) == viewerPort) return st;
    }
    return {};
}

// Least-squares slope of (t, v).
double slope(const std::vector<std::pair<double, double>>& s) {
    if (s.size() < 2) return 0;
    double mt = 0, mv = 0;
    for (auto [t, v] : s) mt += t, mv += v;
    mt /= double(s.size());
    mv /= double(s.size());
    double num = 0, den = 0;
    for (auto [t, v] : s) num += (t - mt) * (v - mv), den += (t - mt) * (t - mt);
    return den > 0 ? num / den : 0;
}

struct TileDiff {
    int differing = 0;  // tiles over the tolerance
    int tiles = 0;
    double worst = 0;   // the largest tile mean
    double best = 1e9;  // the smallest tile mean
};

// Per 64 × 64 tile: mean absolute difference of blue, green and red.
TileDiff compareTiles(const std::uint8_t* a, const std::uint8_t* b, int w, int h, std::size_t pitch) {
    TileDiff d;
    for (int ty = 0; ty < h; ty += 64)
        for (int tx = 0; tx < w; tx += 64) {
            const int tw = std::min(64, w - tx), th = std::min(64, h - ty);
            long sum = 0;
            for (int y = ty; y < ty + th; ++y) {
                const std::uint8_t* pa = a + std::size_t(y) * pitch + std::size_t(tx) * 4;
                const std::uint8_t* pb = b + std::size_t(y) * pitch + std::size_t(tx) * 4;
                for (int x = 0; x < tw; ++x, pa += 4, pb += 4)
                    sum += std::abs(pa[0] - pb[0]) + std::abs(pa[1] - pb[1]) + std::abs(pa[2] - pb[2]);
            }
            const double mean = double(sum) / (3.0 * tw * th);
            ++d.tiles;
            d.worst = std::max(d.worst, mean);
            d.best = std::min(d.best, mean);
            if (mean > kTileTolerance) ++d.differing;
        }
    return d;
}

// The screen as BGRX rows of kW × 4 bytes.
std::vector<std::uint8_t> readScreen(Display* d) {
    std::vector<std::uint8_t> px(std::size_t(kW) * kH * 4);
    XImage* img = XGetImage(d, DefaultRootWindow(d), 0, 0, kW, kH, AllPlanes, ZPixmap);
    if (!img) return {};
    for (int y = 0; y < kH; ++y)
        std::memcpy(px.data() + std::size_t(y) * kW * 4, img->data + std::size_t(y) * img->bytes_per_line, std::size_t(kW) * 4);
    XDestroyImage(img);
    return px;
}

// What a complete frame of `screen` paints on a viewer's canvas.
std::vector<std::uint8_t> asCompleteFrame(const std::vector<std::uint8_t>& screen) {
    const auto jpeg = jpegData(BgrxView{screen.data(), kW, kH, std::size_t(kW) * 4}, kQuality);
    std::vector<std::uint8_t> out(screen.size());
    if (!jpeg || !jpegDecode(jpeg->data(), jpeg->size(), out.data(), kW, kH, std::size_t(kW) * 4)) return {};
    return out;
}

// This program again, drawing `scenario` on the display in DISPLAY.
pid_t spawnWorkload(const std::string& scenario) {
    char exe[4096] = {};
    if (::readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) return -1;
    return test::spawnLogged({exe, "--workload", scenario}, "/dev/null");
}

// Waits until the screen changes under a 64 × 64 probe (the workload draws).
bool screenMoves(Display* d, std::chrono::seconds limit) {
    auto probe = [&] {
        XImage* img = XGetImage(d, DefaultRootWindow(d), 900, 500, 64, 64, AllPlanes, ZPixmap);
        if (!img) return std::string();
        std::string s(img->data, std::size_t(img->bytes_per_line) * 64);
        XDestroyImage(img);
        return s;
    };
    const std::string first = probe();
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        std::this_thread::sleep_for(50ms);
        if (probe() != first) return true;
    }
    return false;
}

struct Args {
    std::string host = test::hostBinary();
    double alone = 10;
    double three = 60;
};

std::optional<Args> parse(int argc, char** argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        const std::string s = argv[i];
        if (i + 1 >= argc) return std::nullopt;
        if (s == "--host") a.host = argv[++i];
        else if (s == "--alone") a.alone = std::max(2.0, std::atof(argv[++i]));
        // Under 20 s the host may not have dropped C yet (then it says so).
        else if (s == "--three") a.three = std::max(3.0, std::atof(argv[++i]));
        else return std::nullopt;
    }
    return a;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--workload") return bench::runWorkload(argv[2], 1e9);
    const auto args = parse(argc, argv);
    if (!args) {
        std::fprintf(stderr, "usage: %s [--host PATH] [--alone S] [--three S]\n", argv[0]);
        return 2;
    }
    test::Xvfb server(std::to_string(kW) + "x" + std::to_string(kH));
    test::ScopedDisplay use(server.display());
    Display* d = XOpenDisplay(server.display().c_str());
    if (!d) return 1;

    pid_t workload = spawnWorkload("picture");
    if (workload < 0 || !screenMoves(d, 30s)) {
        std::fprintf(stderr, "the workload does not draw\n");
        return 1;
    }

    test::HostOptions o;
    o.binary = args->host;
    o.display = server.display();
    o.password = kPassword;
    o.port = test::freePort();
    test::HostProcess host(o);
    if (!host.waitLine("Paylaşım açık", 20s)) {
        std::fprintf(stderr, "the host did not start:\n%s\n", host.output().c_str());
        return 1;
    }
    std::printf("Three viewers of %s on Xvfb %dx%d (%s): a full-screen moving picture changing 15 times a "
                "second, quality %d, viewers on 127.0.0.1.\n\n",
                args->host.c_str(), kW, kH, server.display().c_str(), kQuality);

    // 1. A alone.
    Viewer a(Viewer::Kind::fullSpeed, o.port);
    if (!a.login() || !a.waitFrames(1, 20s)) {
        std::fprintf(stderr, "viewer A was not served:\n%s\n", host.output().c_str());
        return 1;
    }
    std::this_thread::sleep_for(1s);
    const auto a0 = Clock::now();
    const std::size_t aBytes0 = a.frameBytes();
    std::this_thread::sleep_for(std::chrono::duration<double>(args->alone));
    const auto a1 = Clock::now();
    const int aloneFrames = a.framesBetween(a0, a1);
    const double aloneFps = aloneFrames / seconds(a1 - a0);
    const double aloneKiB = double(a.frameBytes() - aBytes0) / 1024 / seconds(a1 - a0);
    std::printf("1. A alone for %.0f s: %.2f frames/s, %.0f KiB/s (%.0f KiB a frame)\n", args->alone, aloneFps,
                aloneKiB, aloneFrames ? aloneKiB * seconds(a1 - a0) / aloneFrames : 0.0);
    std::fflush(stdout);

    // 2. A, B and C together.
    Viewer b(Viewer::Kind::throttled, o.port);
    Viewer c(Viewer::Kind::stalls, o.port);
    if (!b.login() || !c.login()) {
        std::fprintf(stderr, "viewer B or C was not admitted:\n%s\n", host.output().c_str());
        return 1;
    }
    const auto t0 = Clock::now();
    const auto t1 = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(args->three));
    const auto cStalls = c.loggedIn() + kReadsBeforeStall;
    const std::size_t bWire0 = b.wireBytes();
    std::optional<Clock::time_point> cDropped;
    if (hostSideState(o.port, c.localPort()) != "01") {
        std::fprintf(stderr, "C's connection is not in /proc/net/tcp\n");
        return 1;
    }
    std::vector<std::pair<double, double>> rss;  // seconds into the phase, KiB
    for (int tick = 0;; ++tick) {
        const auto now = Clock::now();
        if (now >= t1) break;
        if (!cDropped && hostSideState(o.port, c.localPort()) != "01") cDropped = now;
        if (tick % 10 == 0) rss.emplace_back(seconds(now - t0), double(test::procStatus(host.pid(), "VmRSS")));
        std::this_thread::sleep_until(t0 + (tick + 1) * 100ms);
    }
    const auto t1Real = Clock::now();
    const double span = seconds(t1Real - t0);
    const double aFps = a.framesBetween(t0, t1Real) / span;
    const double bFps = b.framesBetween(t0, t1Real) / span;
    const double bBytes = double(b.wireBytes() - bWire0) / span;
    std::printf("2. A, B (reads 2 Mbit/s) and C (stops reading after 2 s) for %.0f s:\n", span);
    std::printf("   A: %.2f frames/s = %.2f x alone (target >= 0.9)", aFps, aFps / aloneFps);
    if (cDropped) {
        const double before = seconds(*cDropped - t0), after = seconds(t1Real - *cDropped);
        std::printf("; while C was connected %.2f, after %.2f", a.framesBetween(t0, *cDropped) / before,
                    after > 0 ? a.framesBetween(*cDropped, t1Real) / after : 0.0);
    }
    std::printf("\n   B: %.2f frames/s, %.0f KiB/s (%.2f Mbit/s)\n", bFps, bBytes / 1024, bBytes * 8 / 1e6);
    if (cDropped)
        std::printf("   C: dropped by the host %.1f s after it stopped reading\n", seconds(*cDropped - cStalls));
    else
        std::printf("   C: still connected %.1f s after it stopped reading\n", seconds(t1Real - cStalls));
    std::fflush(stdout);

    // How far apart two complete frames one workload step apart are: what
    // the tolerance must tell apart.
    const std::vector<std::uint8_t> before = asCompleteFrame(readScreen(d));
    screenMoves(d, 5s);
    const std::vector<std::uint8_t> after = asCompleteFrame(readScreen(d));
    TileDiff step;
    if (!before.empty() && !after.empty()) step = compareTiles(before.data(), after.data(), kW, kH, std::size_t(kW) * 4);

    // 3. The screen stops changing.
    test::terminateChild(workload, 5s);
    workload = -1;
    // The workload's picture comes back every 64 steps, so an old frame can
    // look like the last one: a mark that was never on the screen before
    // makes the last picture unique, and the time counts from it.
    GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
    XSetForeground(d, gc, 0x000000);
    XFillRectangle(d, DefaultRootWindow(d), gc, 824, 468, 272, 144);
    XSetForeground(d, gc, 0x20e040);
    XFillRectangle(d, DefaultRootWindow(d), gc, 832, 476, 256, 128);
    XFreeGC(d, gc);
    XSync(d, False);
    const auto still = Clock::now();
    const std::size_t bFrames0 = b.frameBytes();
    const std::vector<std::uint8_t> screen = readScreen(d);
    const std::vector<std::uint8_t> ref = asCompleteFrame(screen);
    if (ref.empty()) return 1;
    const std::size_t pitch = std::size_t(kW) * 4;
    std::optional<double> equalAfter;
    std::optional<TileDiff> atTwo;
    TileDiff last, atStill;
    std::uint64_t seq = 0;
    bool first = true;
    while (!equalAfter && Clock::now() < still + kEqualWait) {
        b.withShown(first ? 0 : seq, first ? Clock::now() : still + kEqualWait, [&](const Viewer::Shown& s) {
            if (s.picture.width != kW || s.picture.height != kH) return;
            if (!first && s.seq == seq) return;
            seq = s.seq;
            last = compareTiles(s.picture.pixels.data(), ref.data(), kW, kH, pitch);
            if (first) atStill = last;
            if (last.differing == 0) equalAfter = std::max(0.0, seconds(s.at - still));
            else if (!atTwo && s.at >= still + 2s) atTwo = last;
        });
        if (!atTwo && Clock::now() >= still + 2s) atTwo = last;
        first = false;
    }
    const TileDiff jpegError = compareTiles(screen.data(), ref.data(), kW, kH, pitch);
    std::printf("3. Screen still: B's picture ");
    if (equalAfter)
        std::printf("equals the screen %.2f s after it stopped changing (%d frames, %.0f KiB arrived after the stop)\n",
                    *equalAfter, b.framesBetween(still, Clock::now()), double(b.frameBytes() - bFrames0) / 1024);
    else
        std::printf("does not equal the screen within %.0f s: %d of %d tiles still differ (worst tile %.1f)\n",
                    seconds(kEqualWait), last.differing, last.tiles, last.worst);
    std::printf("   when it stopped: %d of %d tiles differed (worst %.1f)", atStill.differing, atStill.tiles,
                atStill.worst);
    if (atTwo) std::printf("; 2 s later: %d (worst %.1f)", atTwo->differing, atTwo->worst);
    std::printf("\n   equal: every 64x64 tile within a mean |difference| of %.1f levels of a complete q%d frame "
                "of the screen (that frame against the raw screen: worst tile %.1f; two complete frames one "
                "workload step apart: %d of %d tiles over it, the smallest tile difference %.1f)\n",
                kTileTolerance, kQuality, jpegError.worst, step.differing, step.tiles, step.best);

    // 4. The host's memory over phase 2.
    double maxKiB = 0;
    std::vector<std::pair<double, double>> secondHalf;
    for (auto [t, v] : rss) {
        maxKiB = std::max(maxKiB, v);
        if (t >= span / 2) secondHalf.emplace_back(t, v);
    }
    if (!rss.empty())
        std::printf("4. Host VmRSS over phase 2, %zu samples: first %.0f KiB, max %.0f KiB, last %.0f KiB; slope "
                    "over the second half %+.1f KiB/s\n",
                    rss.size(), rss.front().second, maxKiB, rss.back().second, slope(secondHalf));
    std::ifstream load("/proc/loadavg");
    std::string l1, l5;
    load >> l1 >> l5;
    std::printf("   (load average at the end: %s over 1 min, %s over 5 min)\n", l1.c_str(), l5.c_str());
    XCloseDisplay(d);
    return 0;
}
