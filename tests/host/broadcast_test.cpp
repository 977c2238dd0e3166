// The frame broadcast end to end: a private Xvfb, two viewers on real
// loopback sessions, each reading the records its host sends and painting
// the frames on a canvas of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/byte_codec.h"
#include "core/error.h"
#include "core/msg.h"
#include "host/broadcast.h"
#include "host/frame_diff.h"
#include "platform/dispatch.h"
#include "platform/jpeg.h"
#include "session/peer.h"
#include "tests/support/loopback.h"
#include "tests/support/qt_env.h"
#include "tests/support/xvfb.h"
#include "words/host_words.h"
// Last: Xlib defines macros such as None, Bool and Status.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "tests/support/xdraw.h"

using namespace morvask;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

auto* const env = ::testing::AddGlobalTestEnvironment(new test::QtEnv(false));

std::shared_ptr<UiDispatch> ui() {
    static auto d = makeQtDispatch();
    return d;
}

struct Frame {
    int W = 0, H = 0;
    PixelRect r;
    Bytes payload;
};

// The viewer end of one session: a keyed channel read record by record.
struct Viewer {
    ClipSets clipSets;  // the Peer's; it receives none
    test::SockPair p = test::loopbackPair();
    std::shared_ptr<SecureChannel> hostCh = std::make_shared<SecureChannel>(p.a);
    std::shared_ptr<SecureChannel> ch = std::make_shared<SecureChannel>(p.b);
    std::shared_ptr<HostViewer> hv = std::make_shared<HostViewer>();
    std::vector<std::uint8_t> canvas;
    int pings = 0;
    Clock::time_point lastFrameAt;  // when the last frame arrived

    Viewer(int quality, ThreadOwner& threads) {
        const Bytes enc = SecureChannel::random(32), mac = SecureChannel::random(32);
        hostCh->setKeys(enc, mac);
        ch->setKeys(enc, mac);
        hv->peer = std::make_shared<Peer>(hostCh, ui(), nullptr, threads, clipSets);
        hv->quality = quality;
        p.b->setRecvTimeout(20);
    }
    ~Viewer() {
        p.a->close();
        p.b->close();
    }

    // The next frame, counting the pings before it.
    Frame nextFrame() {
        for (;;) {
            auto rec = ch->receive();
            if (rec.type == Msg::ping) {
                ++pings;
                continue;
            }
            EXPECT_EQ(rec.type, Msg::frame);
            lastFrameAt = Clock::now();
            Frame f;
            if (rec.payload.size() < kFrameHeader) return f;
            f.W = readI32(rec.payload, 0);
            f.H = readI32(rec.payload, 4);
            f.r = {readI32(rec.payload, 8), readI32(rec.payload, 12), readI32(rec.payload, 16),
                   readI32(rec.payload, 20)};
            f.payload = std::move(rec.payload);
            paint(f);
            return f;
        }
    }
    void paint(const Frame& f) {
        canvas.resize(std::size_t(f.W) * f.H * 4);
        std::uint8_t* dst = canvas.data() + (std::size_t(f.r.y) * f.W + f.r.x) * 4;
        EXPECT_TRUE(jpegDecode(f.payload.data() + kFrameHeader, f.payload.size() - kFrameHeader, dst, f.r.w, f.r.h,
                               std::size_t(f.W) * 4));
    }
};

struct Statuses {
    std::mutex m;
    std::vector<std::string> seen;
    Broadcast::StatusLine sink() {
        return [this](const HostStatus& s) {
            std::lock_guard g(m);
            seen.push_back(hostStatusText(s));
        };
    }
    std::vector<std::string> get() {
        std::lock_guard g(m);
        return seen;
    }
};

void add(SharingState& st, const std::shared_ptr<HostViewer>& hv) {
    std::lock_guard g(st.peersLock);
    st.hostPeers.push_back(hv);
}

void stop(SharingState& st, Broadcast& broadcast) {
    {
        std::lock_guard g(st.peersLock);
        st.hostPeers.clear();
    }
    broadcast.stop();
    EXPECT_TRUE(broadcast.waitEnd(10s));
}

// Mean absolute difference between a canvas and the screen, over B, G, R.
double differenceFromScreen(test::XDraw& x, const std::vector<std::uint8_t>& canvas) {
    const int W = x.width(), H = x.height();
    XImage* img = XGetImage(x.display(), x.root(), 0, 0, W, H, AllPlanes, ZPixmap);
    double sum = 0;
    for (int y = 0; y < H; ++y)
        for (int xx = 0; xx < W; ++xx) {
            const unsigned long px = XGetPixel(img, xx, y);
            const std::uint8_t* c = canvas.data() + (std::size_t(y) * W + xx) * 4;
            sum += std::abs(int(c[0]) - int(px & 0xff)) + std::abs(int(c[1]) - int((px >> 8) & 0xff)) +
                   std::abs(int(c[2]) - int((px >> 16) & 0xff));
        }
    XDestroyImage(img);
    return sum / (double(W) * H * 3);
}

void drawScene(test::XDraw& x) {
    x.clear(0x303030);
    x.fill(0, 0, 400, 300, 0xd04020);
    x.fill(900, 500, 300, 200, 0x20a0f0);
    x.fill(1700, 900, 220, 180, 0xf0f0f0);
}

}  // namespace

TEST(Broadcast, TwoViewersOnLoopbackSessions) {
    ThreadOwner threads;  // declared first: destroyed last, it joins the threads
    test::Xvfb server("1920x1080");
    test::ScopedDisplay use(server.display());
    test::XDraw x;
    drawScene(x);

    auto st = std::make_shared<SharingState>();
    st->sharing = true;
    Statuses status;
    Viewer a(55, threads), b(80, threads);
    add(*st, a.hv);
    add(*st, b.hv);
    Broadcast broadcast(st);  // after the viewers: joins its threads before they go
    broadcast.start(status.sink());
    broadcast.start(status.sink());  // a second start while running does nothing
    EXPECT_EQ(broadcast.running(), 1u);

    // The first frame is complete.
    for (Viewer* v : {&a, &b}) {
        Frame f = v->nextFrame();
        EXPECT_EQ(f.W, 1920);
        EXPECT_EQ(f.H, 1080);
        EXPECT_EQ(f.r, (PixelRect{0, 0, 1920, 1080}));
        EXPECT_FALSE(v->hv->needsFull);
        EXPECT_LT(differenceFromScreen(x, v->canvas), 3.0);
    }

    // A still screen: nothing but a ping, about 4 seconds after the last frame.
    auto rec = a.ch->receive();
    const auto quiet = Clock::now() - a.lastFrameAt;
    EXPECT_EQ(rec.type, Msg::ping);
    // The host counts from when it handed the frame to the viewer's lane;
    // the viewer's clock starts once the whole frame is through, which can
    // take a good part of a second on a loaded machine.
    EXPECT_GT(quiet, 3000ms);
    EXPECT_LT(quiet, 6000ms);
    EXPECT_EQ(b.ch->receive().type, Msg::ping);

    // One changed pixel: the tile around it, encoded once per quality.
    x.fill(100, 70, 1, 1, 0x00ff00);
    Frame fa = a.nextFrame(), fb = b.nextFrame();
    EXPECT_EQ(fa.r, (PixelRect{64, 64, 64, 64}));
    EXPECT_EQ(fb.r, (PixelRect{64, 64, 64, 64}));
    EXPECT_NE(fa.payload, fb.payload) << "qualities 55 and 80 share an encoding";

    // Equal qualities get the same bytes.
    b.hv->quality = 55;
    x.fill(1000, 900, 2, 2, 0xffff00);
    fa = a.nextFrame();
    fb = b.nextFrame();
    EXPECT_EQ(fa.r, (PixelRect{960, 896, 64, 64}));
    EXPECT_EQ(fa.payload, fb.payload);

    // A complete picture on request, with nothing changed: to both.
    a.hv->needsFull = true;
    fa = a.nextFrame();
    fb = b.nextFrame();
    EXPECT_EQ(fa.r, (PixelRect{0, 0, 1920, 1080}));
    EXPECT_EQ(fb.r, (PixelRect{0, 0, 1920, 1080}));
    EXPECT_EQ(fa.payload, fb.payload);

    // Two changes far apart: one frame of their bounding rectangle.
    {
        XSetForeground(x.display(), DefaultGC(x.display(), 0), 0x8000ff);
        XFillRectangle(x.display(), x.root(), DefaultGC(x.display(), 0), 10, 10, 4, 4);
        XFillRectangle(x.display(), x.root(), DefaultGC(x.display(), 0), 1900, 1060, 4, 4);
        XSync(x.display(), False);
    }
    fa = a.nextFrame();
    if (fa.r != PixelRect{0, 0, 1920, 1080}) {
        // The two fills may straddle two passes; then the second frame has the other tile.
        EXPECT_TRUE(fa.r == (PixelRect{0, 0, 64, 64}) || fa.r == (PixelRect{1856, 1024, 64, 56})) << fa.r.x;
        a.nextFrame();
    }
    EXPECT_LT(differenceFromScreen(x, a.canvas), 3.0);

    // A viewer whose connection breaks is closed; the other is served on.
    b.p.b->close();
    x.fill(500, 500, 3, 3, 0xff00ff);
    fa = a.nextFrame();
    EXPECT_EQ(fa.r, (PixelRect{448, 448, 64, 64}));
    x.fill(600, 600, 3, 3, 0xff00ff);
    fa = a.nextFrame();
    EXPECT_EQ(fa.r, (PixelRect{576, 576, 64, 64}));
    const auto deadline = Clock::now() + 5s;
    while (b.hv->peer->alive && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(b.hv->peer->alive);

    stop(*st, broadcast);
    EXPECT_TRUE(status.get().empty());
}

TEST(Broadcast, NoDisplaySendsEveryViewerAwayOnce) {
    ThreadOwner threads;  // declared first: destroyed last, it joins the threads
    test::ScopedDisplay use(":9999");
    auto st = std::make_shared<SharingState>();
    st->sharing = true;
    Statuses status;
    Viewer a(55, threads);
    add(*st, a.hv);
    Broadcast broadcast(st);  // after the viewers: joins its threads before they go
    broadcast.start(status.sink());
    EXPECT_EQ(a.ch->receive().type, Msg::bye);
    EXPECT_TRUE(broadcast.waitEnd(10s));
    EXPECT_FALSE(st->broadcastRunning);
    EXPECT_EQ(status.get(), std::vector<std::string>{kNoDisplay}) << "restarted after a failed prepare";
    EXPECT_FALSE(a.hv->peer->alive);
}

TEST(Broadcast, EndsWhenTheLastViewerLeaves) {
    ThreadOwner threads;  // declared first: destroyed last, it joins the threads
    test::Xvfb server("1366x768");
    test::ScopedDisplay use(server.display());
    auto st = std::make_shared<SharingState>();
    st->sharing = true;
    Statuses status;
    Viewer a(55, threads);
    add(*st, a.hv);
    Broadcast broadcast(st);  // after the viewers: joins its threads before they go
    broadcast.start(status.sink());
    Frame f = a.nextFrame();
    EXPECT_EQ(f.r, (PixelRect{0, 0, 1366, 768}));
    {
        std::lock_guard g(st->peersLock);
        st->hostPeers.clear();
    }
    EXPECT_TRUE(broadcast.waitEnd(5s));
    EXPECT_FALSE(st->broadcastRunning);
}

// A viewer that reads nothing holds up nobody: the other keeps getting
// frames of a changing screen, and once the screen is still its picture
// equals the screen. (Its session has no send time-out here, so a broadcast
// that waited for it would wait for ever.)
TEST(Broadcast, AViewerThatStopsReadingDoesNotSlowTheOther) {
    ThreadOwner threads;  // declared first: destroyed last, it joins the threads
    test::Xvfb server("1280x720");
    test::ScopedDisplay use(server.display());
    test::XDraw x;
    x.clear(0x000000);

    auto st = std::make_shared<SharingState>();
    st->sharing = true;
    Statuses status;
    Viewer reader(55, threads), stalled(55, threads);
    add(*st, reader.hv);
    add(*st, stalled.hv);
    Broadcast broadcast(st);  // after the viewers: joins its threads before they go
    broadcast.start(status.sink());

    // Noise over the whole screen, changing all the time, on a thread.
    std::atomic<bool> halt{false};
    std::thread painter([&] {
        test::XDraw p;
        std::uint32_t seed = 1;
        while (!halt) {
            for (int y = 0; y < 720; y += 40)
                for (int xx = 0; xx < 1280; xx += 40) {
                    seed = seed * 1664525u + 1013904223u;
                    p.fill(xx, y, 40, 40, seed >> 8);
                }
            std::this_thread::sleep_for(20ms);
        }
    });
    // Far more frames than the stalled viewer's socket buffers can hold.
    int frames = 0;
    const auto until = Clock::now() + 30s;
    while (frames < 60 && Clock::now() < until) {
        reader.nextFrame();
        ++frames;
    }
    EXPECT_EQ(frames, 60);
    halt = true;
    painter.join();
    // The still screen: the reader's picture catches up with it.
    bool equal = false;
    for (int i = 0; i < 40 && !equal; ++i) {
        reader.p.b->setRecvTimeout(2);
        try {
            reader.nextFrame();
        } catch (const ConnectionError&) {
        }
        equal = differenceFromScreen(x, reader.canvas) < 3.0;
    }
    EXPECT_TRUE(equal);
    stalled.p.b->close();
    stop(*st, broadcast);
}
