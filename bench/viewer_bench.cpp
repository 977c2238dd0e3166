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
//    and until the screen view begins to paint it (median and 95th
//    percentile), for a small change after a quiet moment and for small
//    changes while another part of the screen scrolls, with where the time
//    went: the host and the record layer (until the frame's record is read
//    and opened by the viewer), decoding into the canvas, and the display
//    update. Then frames per second for a full screen that changes
//    continuously.
//
// Usage: morvask_bench_viewer [changes to time, default 60] [seconds of the
//        full-screen run, default 6]
#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>
#include <QImage>
#include <QPainter>
#include <QWidget>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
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
#include "viewer/screen_view.h"
#include "viewer/local_keys.h"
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
// with the frames counted, and their arrival times kept, on their way to the
// controller.
struct Session {
    std::shared_ptr<Sock> sock;
    std::shared_ptr<Peer> peer;
    std::shared_ptr<ViewerController> viewer;
    std::thread loop;
    std::atomic<long> frames{0}, fullFrames{0};
    std::mutex arrivalsLock;
    std::vector<Clock::time_point> arrivals;  // when each frame's record was read and opened

    std::shared_ptr<SecureChannel> ch;

    ~Session() { close(); }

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
    void start(std::shared_ptr<UiDispatch> dispatch, ThreadOwner& threads, ClipSets& clipSets) {
        peer = std::make_shared<Peer>(ch, dispatch, nullptr, threads, clipSets);
        viewer = ViewerController::create(peer, "bench", dispatch, std::make_shared<LocalKeys>());
        auto inner = peer->handler;
        peer->handler = [this, inner](std::uint8_t type, const Bytes& payload) {
            if (type == Msg::frame) {
                {
                    std::lock_guard g(arrivalsLock);
                    arrivals.push_back(Clock::now());
                }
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
    // The last frame that arrived in [from, to], if any.
    std::optional<Clock::time_point> arrivalBetween(Clock::time_point from, Clock::time_point to) {
        std::lock_guard g(arrivalsLock);
        std::optional<Clock::time_point> out;
        for (const auto t : arrivals)
            if (t >= from && t <= to) out = t;
        return out;
    }
    void close() {
        if (viewer) viewer->closeWindow();
        if (peer) peer->close();
        if (loop.joinable()) loop.join();
        viewer.reset();
        if (sock) sock->close();
    }
};

// Runs the event loop (as the program does, woken by what arrives) until
// pred holds or the limit has passed.
template <class P>
bool pumpUntil(P pred, std::chrono::milliseconds limit) {
    if (pred()) return true;
    QEventLoop loop;
    QTimer check, deadline;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (pred()) loop.quit();
    });
    QObject::connect(&deadline, &QTimer::timeout, &loop, [&] { loop.quit(); });
    check.start(1);
    deadline.setSingleShot(true);
    deadline.start(limit);
    loop.exec();
    return pred();
}

// When the screen view began to paint, recorded on the user-interface thread.
class PaintTimes : public QObject {
public:
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::Paint) times.push_back(Clock::now());
        return QObject::eventFilter(o, e);
    }
    // The first paint at or after t.
    std::optional<Clock::time_point> firstAfter(Clock::time_point t) const {
        for (const auto p : times)
            if (p >= t) return p;
        return std::nullopt;
    }
    std::vector<Clock::time_point> times;
};

// One timed change: when it was drawn on the host, when the viewer's canvas
// showed it (absent: not within 2 s).
struct Change {
    Clock::time_point drawn;
    std::optional<Clock::time_point> inCanvas;
};

// `count` changes, a 96 × 96 square each in a colour the canvas does not
// show there yet, at places spread over the rectangle [x0, x1) × [y0, y1);
// before each, `gap(i)` of quiet. Drawn and watched for on a thread of its
// own (the canvas is written by the session's receive thread) while this
// thread runs the event loop, so that the screen view paints as it would.
std::vector<Change> timeChanges(test::XDraw& draw, const RemoteCanvas& canvas, int count, int x0, int x1, int y0,
                                int y1, const std::function<Clock::duration(int)>& gap) {
    std::vector<Change> out(static_cast<std::size_t>(count));
    std::atomic<bool> done{false};
    std::thread timer([&] {
        for (int i = 0; i < count; ++i) {
            const int x = x0 + (i * 211) % (x1 - x0 - 96), y = y0 + (i * 137) % (y1 - y0 - 96);
            const auto old = canvas.pixel(x + 48, y + 48);
            const std::uint32_t rgb = ((old >> 16) & 0xff) > 128 ? 0x10f0f0 : 0xf01010;
            std::this_thread::sleep_for(gap(i));
            Change& c = out[static_cast<std::size_t>(i)];
            c.drawn = Clock::now();
            draw.fill(x, y, 96, 96, rgb);
            while (Clock::now() - c.drawn < 2s) {
                const auto px = canvas.pixel(x + 48, y + 48);
                bool seen = true;
                for (int sh : {0, 8, 16})
                    if (std::abs(int((px >> sh) & 0xff) - int((rgb >> sh) & 0xff)) > 40) seen = false;
                if (seen) {
                    c.inCanvas = Clock::now();
                    break;
                }
                std::this_thread::sleep_for(100us);
            }
        }
        done = true;
    });
    pumpUntil([&] { return done.load(); }, std::chrono::seconds(count * 3 + 5));
    timer.join();
    return out;
}

// Prints the latencies of a series and where their time went.
void report(const char* what, const std::vector<Change>& changes, Session& s, const PaintTimes& paints) {
    std::vector<double> toCanvas, toPaint, hostAndRecord, decode, display;
    int missed = 0;
    for (const auto& c : changes) {
        if (!c.inCanvas) {
            ++missed;
            continue;
        }
        toCanvas.push_back(ms(*c.inCanvas - c.drawn));
        const auto arrived = s.arrivalBetween(c.drawn, *c.inCanvas);
        if (!arrived) continue;
        hostAndRecord.push_back(ms(*arrived - c.drawn));
        decode.push_back(ms(*c.inCanvas - *arrived));
        // The paint that shows it is the first one after the frame arrived:
        // it may begin before this program's look at the canvas saw the
        // change (the canvas is looked at every 0.1 ms).
        if (const auto painted = paints.firstAfter(*arrived)) {
            display.push_back(std::max(0.0, ms(*painted - *c.inCanvas)));
            toPaint.push_back(ms(*painted - c.drawn));
        }
    }
    std::printf("  %s, %zu changes (%d not seen within 2 s):\n", what, changes.size(), missed);
    std::printf("    change -> canvas            p50 %6.1f ms   p95 %6.1f ms\n", median(toCanvas),
                percentile(toCanvas, 0.95));
    std::printf("    change -> screen view paint p50 %6.1f ms   p95 %6.1f ms\n", median(toPaint), percentile(toPaint, 0.95));
    std::printf("    of which: host (detect, capture, encode) + record layer to the viewer p50 %.1f ms (p95 %.1f),\n"
                "              decode into the canvas p50 %.2f ms (p95 %.2f), display update (canvas -> paint begins) p50 %.1f ms "
                "(p95 %.1f)\n",
                median(hostAndRecord), percentile(hostAndRecord, 0.95), median(decode), percentile(decode, 0.95),
                median(display),
                percentile(display, 0.95));
}

void endToEnd(int changes, double seconds, const std::string& hostDisplay) {
    auto dispatch = makeQtDispatch();
    ClipSets clipSets;    // the engine's and the viewer's
    ThreadOwner threads;  // the engine's and the viewer's; joined on return

    auto hostUi = std::make_shared<test::ScriptedHostUi>();
    auto state = std::make_shared<SharingState>();
    state->relayId.set("123456789");
    state->oneTimePassword.set("111111");
    SharingOptions options;
    options.port = test::freePort();
    options.relaySlots = false;
    options.unattendedEnabled = [] { return false; };
    options.threads = &threads;
    options.clipSets = &clipSets;
    auto engine = SharingEngine::create(state, hostUi, dispatch, nullptr, options);
    engine->toggleShare();
    hostUi->answer(true);

    test::XDraw draw(hostDisplay.c_str());
    bench::drawDesktop();
    Session s;
    // The connect blocks until the engine's approval runs on this thread.
    std::atomic<bool> opened{false}, done{false};
    std::thread opener([&] {
        try {
            opened = s.admit(options.port, "111111");
        } catch (const std::exception& e) {
            std::fprintf(stderr, "connecting to the host failed: %s\n", e.what());
        }
        done = true;
    });
    pumpUntil([&] { return done.load(); }, 20s);
    opener.join();
    if (!opened) {
        std::fprintf(stderr, "the viewer was not admitted\n");
        std::exit(1);
    }
    s.start(dispatch, threads, clipSets);
    if (!pumpUntil([&] { return s.viewer->canvas().width() == 1920; }, 10s)) {
        std::fprintf(stderr, "the viewer did not get the screen: %ld frames, canvas %d x %d\n", s.frames.load(),
                     s.viewer->canvas().width(), s.viewer->canvas().height());
        for (const auto& line : hostUi->statuses()) std::fprintf(stderr, "  host: %s\n", line.c_str());
        std::exit(1);
    }
    PaintTimes paints;
    s.viewer->screen()->installEventFilter(&paints);
    pumpUntil([] { return false; }, 500ms);
    const RemoteCanvas& canvas = s.viewer->canvas();

    std::printf("End to end on loopback (1920 x 1080, quality 55, both sides on Xvfb, the viewer window 1100 x 700):\n");
    // A small change after a quiet moment: the host is idle when it comes.
    report("a small change after 300 ms of quiet",
           timeChanges(draw, canvas, changes, 0, 1920, 0, 1080, [](int) { return 300ms; }), s, paints);
    // Small changes on a busy screen: a 1000 x 600 text region elsewhere
    // scrolls 15 times a second, and each change falls at an evenly spread
    // moment of the host's passes.
    {
        std::thread work([&] { bench::runWorkload("text", changes * 0.1 + 3); });
        pumpUntil([] { return false; }, 500ms);
        report("a small change while a text region scrolls 15 times a second",
               timeChanges(draw, canvas, changes, 1250, 1920, 50, 1030,
                           [](int i) { return std::chrono::microseconds(5000 + (i * 40009L) % 66000); }),
               s, paints);
        work.join();
    }

    // Frames per second while the whole screen changes all the time.
    const long before = s.frames, fullBefore = s.fullFrames;
    const std::size_t paintsBefore = paints.times.size();
    std::thread work([&] { bench::runWorkload("picture", seconds); });
    const auto t0 = Clock::now();
    pumpUntil([] { return false; }, std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    work.join();
    std::printf("  full screen changing continuously (15 changes/s): %.1f frames/s received (%.1f of them "
                "whole-screen), %.1f paints/s of the screen view\n",
                double(s.frames - before) / secs, double(s.fullFrames - fullBefore) / secs,
                double(paints.times.size() - paintsBefore) / secs);

    s.viewer->screen()->removeEventFilter(&paints);
    s.close();
    engine->stopShare();
    pumpUntil([&] { return engine->viewerCount() == 0; }, 10s);
    engine->broadcast().waitEnd(10s);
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
    {
        // The capturer holds the host display's lease while it exists: it
        // must be gone before the engine's own capture starts.
        Capturer cap;
        if (!cap.prepare()) {
            std::fprintf(stderr, "cannot capture the host's screen %s\n", hostScreen.display().c_str());
            return 1;
        }
        const auto grab = cap.grab(true);
        if (!grab) {
            std::fprintf(stderr, "the first grab of the host's screen failed\n");
            return 1;
        }
        perFrame(grab->picture);
    }
    endToEnd(changes, seconds, hostScreen.display());
    return 0;
}
