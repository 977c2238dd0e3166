// How long a small change drawn after a quiet moment takes to reach a
// viewer's socket: the real broadcast on a private Xvfb of 1280 × 720, one
// viewer on a loopback session; each round waits a quiet moment of random
// length (150–650 ms), fills a 20 × 20 square and times until the first
// next frame record has been read whole at the viewer's socket (a 20 × 20
// change is one small record). Then a
// continuously changing screen for 3 s: frames per second (at most 15).
//
// Usage: morvask_bench_change_latency [rounds, default 60]
#include <poll.h>

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include <X11/Xlib.h>

#include "core/error.h"
#include "core/msg.h"
#include "host/broadcast.h"
#include "platform/dispatch.h"
#include "session/peer.h"
#include "tests/support/loopback.h"
#include "tests/support/xvfb.h"

using namespace morvask;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 60;
    test::Xvfb server("1280x720");
    test::ScopedDisplay use(server.display());
    int qargc = 1;
    char name[] = "bench";
    char* qargv[] = {name, nullptr};
    QCoreApplication app(qargc, qargv);
    auto ui = makeQtDispatch();
    ClipSets clipSets;    // the session's; it receives none
    ThreadOwner threads;  // the session's; joined when main returns

    auto pair = test::loopbackPair();
    auto hostCh = std::make_shared<SecureChannel>(pair.a);
    auto ch = std::make_shared<SecureChannel>(pair.b);
    const Bytes enc = SecureChannel::random(32), mac = SecureChannel::random(32);
    hostCh->setKeys(enc, mac);
    ch->setKeys(enc, mac);
    auto hv = std::make_shared<HostViewer>();
    hv->peer = std::make_shared<Peer>(hostCh, ui, nullptr, threads, clipSets);
    auto st = std::make_shared<SharingState>();
    st->sharing = true;
    {
        std::lock_guard g(st->peersLock);
        st->hostPeers.push_back(hv);
    }
    Broadcast broadcast(st);  // joins its threads when main returns
    broadcast.start(Broadcast::StatusLine{});
    pair.b->setRecvTimeout(5);
    ch->receive();  // the first, complete frame

    Display* d = XOpenDisplay(server.display().c_str());
    GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
    std::mt19937 rng(7);
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150 + rng() % 500));
        XSetForeground(d, gc, rng() & 0xffffff);
        XFillRectangle(d, DefaultRootWindow(d), gc, int(rng() % 1200), int(rng() % 680), 20, 20);
        XSync(d, False);
        const auto t0 = Clock::now();
        try {
            while (ch->receive().type != Msg::frame) {
            }
        } catch (const ConnectionError&) {
            continue;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    auto pct = [&](double q) { return ms.empty() ? -1.0 : ms[std::min(ms.size() - 1, std::size_t(q * ms.size()))]; };

    // A screen that changes all the time.
    std::atomic<bool> stop{false};
    std::thread painter([&] {
        Display* pd = XOpenDisplay(server.display().c_str());
        GC pgc = XCreateGC(pd, DefaultRootWindow(pd), 0, nullptr);
        std::mt19937 r(3);
        while (!stop) {
            XSetForeground(pd, pgc, r() & 0xffffff);
            XFillRectangle(pd, DefaultRootWindow(pd), pgc, int(r() % 1200), int(r() % 680), 60, 40);
            XSync(pd, False);
            std::this_thread::sleep_for(5ms);
        }
        XFreeGC(pd, pgc);
        XCloseDisplay(pd);
    });
    int frames = 0;
    const auto c0 = Clock::now();
    while (Clock::now() - c0 < 3s)
        if (ch->receive().type == Msg::frame) ++frames;
    const double fps = frames / std::chrono::duration<double>(Clock::now() - c0).count();
    stop = true;
    painter.join();
    broadcast.stop();  // the broadcast ends, and `broadcast` joins it

    std::printf("change after a quiet moment -> viewer's socket, %zu rounds: median %.1f ms, 95th percentile "
                "%.1f ms, max %.1f ms\n",
                ms.size(), pct(0.5), pct(0.95), ms.empty() ? -1.0 : ms.back());
    std::printf("continuously changing screen: %.1f frames/s\n", fps);
    XFreeGC(d, gc);
    XCloseDisplay(d);
    {
        std::lock_guard g(st->peersLock);
        st->hostPeers.clear();
    }
    broadcast.stop();
    pair.a->close();
    pair.b->close();
    broadcast.waitEnd(10s);
    return 0;
}
