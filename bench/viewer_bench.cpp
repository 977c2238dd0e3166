// What viewing costs and how quickly it follows the host.
//
// 1. Per frame on the viewer: decoding a frame into the canvas and copying
//    the changed part for the display (drawFrame + the display update's
//    copy), for a full 1920 × 1080 frame and a 64 × 64 tile of a desktop-like
//    screen at quality 55, next to TurboJPEG decoding the same JPEG alone
//    into a buffer of its own, in the same run. Also the screen view's paint
//    of the full picture scaled into 1100 × 662, once per display update.
// 2. End to end on loopback, both sides on private Xvfb servers: the real
//    sharing engine on one, the viewer window on the other. The time from a
//    change drawn on the host's screen until the viewer's canvas shows it
//    (median and 95th percentile), and frames per second for a full screen
//    that changes continuously.
//
// Usage: morvask_bench_viewer [changes to time, default 60] [seconds of the
//        full-screen run, default 6]
#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QWidget>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "channel/secure_channel.h"
#include "core/messages.h"
#include "core/msg.h"
#include "host/broadcast.h"
#include "host/capturer.h"
#include "host/sharing_engine.h"
#include "net/sock.h"
#include "platform/dispatch.h"
#include "platform/jpeg.h"
#include "session/peer.h"
#include "tests/support/loopback.h"
#include "tests/support/scripted_host_ui.h"
#include "tests/support/xvfb.h"
#include "viewer/remote_canvas.h"
#include "viewer/viewer_controller.h"
#include "workload.h"
// Last: Xlib's macros.
#include "tests/support/xdraw.h"

using namespace morvask;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return 0;
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size())))];
}

// Median time of `fn` over `runs` runs, after two warm-up runs.
template <class F>
double timeIt(int runs, F fn) {
    fn();
    fn();
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        const auto a = Clock::now();
        fn();
        t.push_back(ms(Clock::now() - a));
    }
    return median(t);
}

void perFrame(const BgrxView& screen) {
    std::printf("Viewer cost per frame (quality 55, median):\n");
    std::printf("  %-22s %12s %14s %9s\n", "frame", "decode alone", "drawFrame+copy", "ratio");
    struct Case {
        const char* what;
        int x, y, w, h, runs;
    } cases[] = {{"full 1920 x 1080", 0, 0, 1920, 1080, 40}, {"tile 64 x 64", 640, 320, 64, 64, 2000}};
    for (const auto& c : cases) {
        const BgrxView rect{screen.pixels + std::size_t(c.y) * screen.pitch + std::size_t(c.x) * 4, c.w, c.h,
                            screen.pitch};
        const auto jpeg = jpegData(rect, 55);
        if (!jpeg) return;
        const Bytes payload = encodeFrame({1920, 1080, c.x, c.y, c.w, c.h}, *jpeg);
        std::vector<std::uint8_t> own(std::size_t(c.w) * std::size_t(c.h) * 4);
        const double alone =
            timeIt(c.runs, [&] { jpegDecode(jpeg->data(), jpeg->size(), own.data(), c.w, c.h, std::size_t(c.w) * 4); });
        RemoteCanvas canvas;
        RemoteCanvas::Picture pic;
        canvas.drawFrame(encodeFrame({1920, 1080, 0, 0, 64, 64}, *jpegData({screen.pixels, 64, 64, screen.pitch}, 55)));
        canvas.takeChanges(pic);
        const double viewer = timeIt(c.runs, [&] {
            canvas.drawFrame(payload);
            canvas.takeChanges(pic);
        });
        std::printf("  %-22s %9.3f ms %11.3f ms %8.2fx  (%zu bytes)\n", c.what, alone, viewer, viewer / alone,
                    jpeg->size());
    }
    // The screen view's paint: the whole picture scaled into the view.
    RemoteCanvas canvas;
    RemoteCanvas::Picture pic;
    canvas.drawFrame(encodeFrame({1920, 1080, 0, 0, 1920, 1080}, *jpegData(screen, 55)));
    canvas.takeChanges(pic);
    QImage target(1100, 662, QImage::Format_RGB32);
    const double paint = timeIt(40, [&] {
        QPainter p(&target);
        p.fillRect(target.rect(), Qt::black);
        p.setRenderHint(QPainter::SmoothPixmapTransform, true);
        const QImage img(pic.pixels.data(), pic.width, pic.height, pic.width * 4, QImage::Format_RGB32);
        p.drawImage(QRectF(0, 21.625, 1100, 618.75), img);
    });
    std::printf("  screen view paint, full picture into 1100 x 662: %.3f ms (once per display update)\n", paint);
}

// A viewer session to the engine, built from the program's own classes,
// with the frames counted on their way to the controller.
struct Session {
    std::shared_ptr<Sock> sock;
    std::shared_ptr<Peer> peer;
    std::shared_ptr<ViewerController> viewer;
    std::thread loop;
    std::atomic<long> frames{0}, fullFrames{0};

    std::shared_ptr<SecureChannel> ch;

    // Any thread: connect and be admitted.
    bool admit(int port, const std::string& pw) {
        sock = Sock::connect("127.0.0.1", port, 5);
        sock->setRecvTimeout(30);
        ch = std::make_shared<SecureChannel>(sock);
        if (!ch->viewerHandshake(pw) || ch->receive().type != Msg::accept) return false;
        sock->setRecvTimeout(0);
        return true;
    }
    // User-interface thread: the window and the session.
    void start(std::shared_ptr<UiDispatch> dispatch) {
        peer = std::make_shared<Peer>(ch, dispatch, nullptr);
        viewer = ViewerController::create(peer, "bench", dispatch);
        auto inner = peer->handler;
        peer->handler = [this, inner](std::uint8_t type, const Bytes& payload) {
            if (type == Msg::frame) {
                ++frames;
                if (const auto f = decodeFrame(payload); f && f->header.w == f->header.W && f->header.h == f->header.H)
                    ++fullFrames;
            }
            inner(type, payload);
        };
        viewer->window()->show();
        peer->post(Msg::quality, encodeQuality(55));
        loop = std::thread([p = peer] { p->loop(); });
    }
    void close() {
        if (viewer) viewer->closeWindow();
        if (loop.joinable()) loop.join();
        viewer.reset();
        sock->close();
    }
};

template <class P>
bool pumpUntil(P pred, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

void endToEnd(int changes, double seconds, const std::string& hostDisplay) {
    auto dispatch = makeQtDispatch();
    auto hostUi = std::make_shared<test::ScriptedHostUi>();
    auto state = std::make_shared<SharingState>();
    state->relayId.set("123456789");
    state->curPw.set("111111");
    SharingOptions options;
    options.port = test::freePort();
    options.relaySlots = false;
    options.unattendedEnabled = [] { return false; };
    auto engine = SharingEngine::create(state, hostUi, dispatch, nullptr, options);
    engine->toggleShare();
    hostUi->answer(true);

    test::XDraw draw(hostDisplay.c_str());
    bench::drawDesktop();
    Session s;
    // The connect blocks until the engine's approval runs on this thread.
    std::atomic<bool> opened{false}, done{false};
    std::thread opener([&] {
        opened = s.admit(options.port, "111111");
        done = true;
    });
    pumpUntil([&] { return done.load(); }, 20s);
    opener.join();
    if (opened) s.start(dispatch);
    if (!opened || !pumpUntil([&] { return s.viewer->canvas().width() == 1920; }, 10s)) {
        std::printf("  the viewer did not get the screen\n");
        return;
    }
    pumpUntil([] { return false; }, 500ms);

    // Change to canvas: a 96 × 96 square in a new colour at a new place,
    // drawn and watched for on a thread of its own (the canvas is written by
    // the session's receive thread) while this thread runs the event loop.
    std::vector<double> lat;
    int missed = 0;
    std::atomic<bool> measured{false};
    const RemoteCanvas& canvas = s.viewer->canvas();
    std::thread timer([&] {
        for (int i = 0; i < changes; ++i) {
            const int x = 100 + (i * 211) % 1600, y = 100 + (i * 137) % 800;
            // ... in a colour that the canvas does not show there yet.
            const auto old = canvas.pixel(x + 48, y + 48);
            const std::uint32_t rgb = ((old >> 16) & 0xff) > 128 ? 0x10f0f0 : 0xf01010;
            // The change must fall at a uniformly spread moment of the host's
            // 66 ms pass: after the last detection (just after a pass), wait
            // 30 ms plus an evenly spread part of a pass.
            std::this_thread::sleep_for(std::chrono::microseconds(30000 + (i * 40009L) % 66000));
            const auto t0 = Clock::now();
            draw.fill(x, y, 96, 96, rgb);
            bool seen = false;
            while (!seen && Clock::now() - t0 < 2s) {
                const auto px = canvas.pixel(x + 48, y + 48);
                seen = true;
                for (int sh : {0, 8, 16}) {
                    const int a = int((px >> sh) & 0xff), b = int((rgb >> sh) & 0xff);
                    if (std::abs(a - b) > 40) seen = false;
                }
                if (!seen) std::this_thread::sleep_for(200us);
            }
            if (seen) lat.push_back(ms(Clock::now() - t0));
            else ++missed;
        }
        measured = true;
    });
    pumpUntil([&] { return measured.load(); }, std::chrono::seconds(changes * 3));
    timer.join();
    std::printf("End to end on loopback (1920 x 1080, quality 55, both sides on Xvfb):\n");
    std::printf("  change to canvas over %zu changes: p50 %.1f ms, p95 %.1f ms, max %.1f ms (%d not seen)\n",
                lat.size(), median(lat), percentile(lat, 0.95), lat.empty() ? 0.0 : *std::max_element(lat.begin(), lat.end()),
                missed);

    // Frames per second while the whole screen changes all the time.
    const long before = s.frames, fullBefore = s.fullFrames;
    std::thread work([&] { bench::runWorkload("picture", seconds); });
    const auto t0 = Clock::now();
    pumpUntil([] { return false; }, std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    work.join();
    std::printf("  full screen changing continuously: %.1f frames/s (%.1f of them whole-screen), host pass rate 15/s\n",
                double(s.frames - before) / secs, double(s.fullFrames - fullBefore) / secs);

    s.close();
    engine->stopShare();
    pumpUntil([&] { return engine->viewerCount() == 0; }, 10s);
    waitBroadcastEnd(*state, 10s);
}

}  // namespace

int main(int argc, char** argv) {
    const int changes = argc > 1 ? std::atoi(argv[1]) : 60;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 6;

    test::Xvfb viewerScreen("1600x1000");
    test::Xvfb hostScreen("1920x1080");
    ::setenv("DISPLAY", viewerScreen.display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    int qargc = 1;
    char name[] = "bench";
    char* qargv[] = {name, nullptr};
    QApplication app(qargc, qargv);
    // From here on DISPLAY names the host's screen: capture, injection and
    // the workload use it; the viewer's windows stay where Qt opened them.
    ::setenv("DISPLAY", hostScreen.display().c_str(), 1);

    bench::drawDesktop();
    Capturer cap;
    if (!cap.prepare()) return 1;
    const auto grab = cap.grab(true);
    if (!grab) return 1;
    perFrame(grab->picture);
    endToEnd(changes, seconds, hostScreen.display());
    return 0;
}
