// morvask-host end to end: the real program on a private Xvfb, with the real
// morvask-relay, and viewers built from the program's own channel classes
// over loopback, directly and through the relay.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <random>
#include <regex>
#include <thread>

#include "core/byte_codec.h"
#include "core/msg.h"
#include "net/listener.h"
#include "viewer/remote_canvas.h"
#include "tests/support/host_process.h"
#include "tests/support/relay_process.h"
#include "tests/support/tcp_client.h"
#include "tests/support/loopback.h"
#include "tests/support/test_viewer.h"
#include "tests/support/throttled_link.h"
#include "tests/support/xvfb.h"
// Last: Xlib's macros.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace morvask;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::HostOptions;
using test::HostProcess;
using test::TestViewer;
using Outcome = TestViewer::Outcome;

namespace {

constexpr const char* kPassword = "gece-nöbeti 42";
constexpr int kW = 1280, kH = 800;

struct Pointer {
    int x, y;
};

// The private display, seen from outside the host.
class Screen {
public:
    explicit Screen(const std::string& name) : d_(XOpenDisplay(name.c_str())) {
        if (!d_) throw std::runtime_error("cannot open " + name);
        gc_ = XCreateGC(d_, DefaultRootWindow(d_), 0, nullptr);
    }
    ~Screen() {
        XFreeGC(d_, gc_);
        XCloseDisplay(d_);
    }
    Pointer pointer() {
        Window root, child;
        int rx = 0, ry = 0, wx, wy;
        unsigned mask;
        XQueryPointer(d_, DefaultRootWindow(d_), &root, &child, &rx, &ry, &wx, &wy, &mask);
        return {rx, ry};
    }
    void warp(int x, int y) {
        XWarpPointer(d_, None, DefaultRootWindow(d_), 0, 0, 0, 0, x, y);
        XSync(d_, False);
    }
    void fill(int x, int y, int w, int h, unsigned long rgb) {
        XSetForeground(d_, gc_, rgb);
        XFillRectangle(d_, DefaultRootWindow(d_), gc_, x, y, w, h);
        XSync(d_, False);
    }
    // Random pixels, which JPEG cannot shrink much: every pass of the
    // broadcast then sends a large frame.
    void noise(int x, int y, int w, int h, std::uint32_t& seed) {
        XImage* img = XCreateImage(d_, DefaultVisual(d_, DefaultScreen(d_)), 24, ZPixmap, 0, nullptr, w, h, 32, 0);
        img->data = static_cast<char*>(std::malloc(std::size_t(img->bytes_per_line) * h));
        auto* px = reinterpret_cast<std::uint32_t*>(img->data);
        for (std::size_t i = 0, n = std::size_t(img->bytes_per_line) / 4 * h; i < n; ++i) {
            seed ^= seed << 13;
            seed ^= seed >> 17;
            seed ^= seed << 5;
            px[i] = seed & 0xffffff;
        }
        XPutImage(d_, DefaultRootWindow(d_), gc_, img, 0, 0, x, y, w, h);
        XSync(d_, False);
        XDestroyImage(img);
    }

private:
    Display* d_;
    GC gc_;
};

Bytes mouseMove(int x, int y) { return ByteWriter().u8(0).u8(0).i32(x).i32(y).i32(0).data; }

std::pair<int, int> frameSize(const SecureChannel::Record& r) { return {readI32(r.payload, 0), readI32(r.payload, 4)}; }

// Drains frames until one arrives after the screen changed under it: proof
// that the viewer is served continuously, not just its first picture.
bool getsAFreshFrame(TestViewer& v, Screen& s, unsigned long rgb) {
    for (int i = 0; i < 50; ++i) {
        if (!v.waitFor(Msg::frame, 100ms)) break;  // the backlog is drained
    }
    s.fill(100, 100, 200, 150, rgb);
    auto f = v.waitFor(Msg::frame, 10s);
    if (!f) return false;
    // The frame's rectangle covers the change.
    const int x = readI32(f->payload, 8), y = readI32(f->payload, 12);
    const int w = readI32(f->payload, 16), h = readI32(f->payload, 20);
    return x <= 100 && y <= 100 && x + w >= 300 && y + h >= 250;
}

class HeadlessHostTest : public ::testing::Test {
protected:
    test::Xvfb xvfb{std::to_string(kW) + "x" + std::to_string(kH)};

    // The host on this test's display, with the test password and a free port.
    HostOptions options(std::optional<int> relayPort = std::nullopt) const {
        HostOptions o;
        o.display = xvfb.display();
        o.password = kPassword;
        o.port = test::freePort();
        o.relayPort = relayPort;
        return o;
    }
};

TEST_F(HeadlessHostTest, ServesDirectAndRelayViewersAndStopsWithByeOnSigterm) {
    test::RelayProcess relay;
    const HostOptions o = options(relay.port());
    HostProcess host(o);

    const auto open = host.waitLine("Paylaşım açık. ID: ");
    ASSERT_TRUE(open) << host.output();
    const auto idLine = host.waitLine("ID: ", 1s);
    ASSERT_TRUE(idLine);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*idLine, m, std::regex(R"(ID: (\d{3}) (\d{3}) (\d{3}))"))) << *idLine;
    const std::string grouped = idLine->substr(4);
    const std::string id = m[1].str() + m[2].str() + m[3].str();
    EXPECT_EQ(*open, "Paylaşım açık. ID: " + grouped);
    // All six relay slots are parked under this ID before anyone asks.
    ASSERT_TRUE(relay.waitFor("parked " + id, 6)) << relay.log();

    Screen screen(xvfb.display());
    auto direct = TestViewer::direct(o.port);
    ASSERT_EQ(direct->login(kPassword), Outcome::accepted);
    auto f = direct->waitFor(Msg::frame);
    ASSERT_TRUE(f);
    EXPECT_EQ(frameSize(*f), std::make_pair(kW, kH));
    EXPECT_TRUE(host.waitLine("UZAKTAN BAĞLANTI AKTİF: 127.0.0.1  [katılımsız]")) << host.output();

    auto relayed = TestViewer::viaRelay(relay.port(), grouped);
    ASSERT_EQ(relayed->login(kPassword), Outcome::accepted);
    f = relayed->waitFor(Msg::frame);
    ASSERT_TRUE(f);
    EXPECT_EQ(frameSize(*f), std::make_pair(kW, kH));
    EXPECT_TRUE(host.waitLine("2 izleyici bağlı  — son: relay üzerinden  [katılımsız]")) << host.output();
    EXPECT_TRUE(getsAFreshFrame(*direct, screen, 0x3366cc));
    EXPECT_TRUE(getsAFreshFrame(*relayed, screen, 0xcc6633));

    // Input reaches the real display.
    screen.warp(5, 5);
    direct->send(Msg::mouse, mouseMove(321, 234));
    const auto until = std::chrono::steady_clock::now() + 5s;
    while ((screen.pointer().x != 321 || screen.pointer().y != 234) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(screen.pointer().x, 321);
    EXPECT_EQ(screen.pointer().y, 234);

    // A wrong password: the host reads the proof and closes after the delay,
    // without sending a single byte more.
    {
        test::TcpClient c(o.port);
        const std::string hello = c.read(36, 5s);
        ASSERT_EQ(hello.size(), 36u);
        EXPECT_EQ(hello.substr(0, 4), "VUR1");
        std::mt19937 rng(7);
        std::string proof(32, '\0');
        for (char& ch : proof) ch = static_cast<char>(rng());
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(c.send(proof));
        std::string rest;
        EXPECT_EQ(c.waitEnd(10s, &rest), test::TcpClient::End::closed);
        EXPECT_TRUE(rest.empty()) << rest.size() << " bytes after a wrong proof";
        EXPECT_GE(std::chrono::steady_clock::now() - sent, 900ms) << "closed without the failed attempt's delay";
    }
    // A viewer with the wrong password through the program's own channel.
    {
        auto wrong = TestViewer::direct(o.port);
        EXPECT_EQ(wrong->login("yanlış"), Outcome::closed);
    }
    // Both sessions were untouched by the failures.
    EXPECT_TRUE(getsAFreshFrame(*direct, screen, 0x22aa22));

    // SIGTERM: a bye to every viewer, exit status 0, sharing off last.
    EXPECT_EQ(host.stop(), 0) << host.output();
    EXPECT_TRUE(direct->waitFor(Msg::bye, 5s));
    EXPECT_TRUE(relayed->waitFor(Msg::bye, 5s));
    EXPECT_TRUE(direct->waitEnded(5s));
    EXPECT_TRUE(relayed->waitEnded(5s));
    const auto lines = host.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Paylaşım kapalı.") << host.output();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "2 bağlantı kesildi.") << host.output();
}

TEST_F(HeadlessHostTest, ViewOnlyIgnoresMouseAndKeys) {
    HostOptions o = options();
    o.viewOnly = true;
    HostProcess host(o);
    ASSERT_TRUE(host.waitLine("Paylaşım açık. ID: ")) << host.output();

    Screen screen(xvfb.display());
    screen.warp(10, 10);
    auto v = TestViewer::direct(o.port);
    ASSERT_EQ(v->login(kPassword), Outcome::accepted);
    ASSERT_TRUE(v->waitFor(Msg::frame));
    EXPECT_TRUE(host.waitLine("UZAKTAN BAĞLANTI AKTİF: 127.0.0.1  [katılımsız]  (sadece izleme)")) << host.output();

    v->send(Msg::mouse, mouseMove(500, 400));
    v->send(Msg::mouse, ByteWriter().u8(1).u8(0).i32(500).i32(400).i32(0).data);
    v->send(Msg::mouse, ByteWriter().u8(2).u8(0).i32(500).i32(400).i32(0).data);
    v->send(Msg::key, ByteWriter().u8(1).i32(65).data);
    v->send(Msg::key, ByteWriter().u8(0).i32(65).data);
    // The session handles messages in order: the answer to res comes after
    // the mouse and key messages were dealt with.
    v->send(Msg::resolution);
    auto ack = v->waitFor(Msg::resolutionAck);
    ASSERT_TRUE(ack);
    EXPECT_EQ(readI32(ack->payload, 1), kW);
    EXPECT_EQ(readI32(ack->payload, 5), kH);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(screen.pointer().x, 10);
    EXPECT_EQ(screen.pointer().y, 10);
    EXPECT_EQ(host.stop(), 0) << host.output();
    EXPECT_TRUE(v->waitFor(Msg::bye, 5s));
}

TEST_F(HeadlessHostTest, SixViewersDirectAndThroughTheRelayAllGetFrames) {
    test::RelayProcess relay;
    const HostOptions o = options(relay.port());
    HostProcess host(o);
    const auto idLine = host.waitLine("ID: ");
    ASSERT_TRUE(idLine) << host.output();
    ASSERT_TRUE(host.waitLine("Paylaşım açık. ID: ")) << host.output();
    std::string id = idLine->substr(4);
    id.erase(std::remove(id.begin(), id.end(), ' '), id.end());
    ASSERT_TRUE(relay.waitFor("parked " + id, 6)) << relay.log();

    // Interleaved, and logging in from six threads at once.
    std::vector<std::unique_ptr<TestViewer>> viewers;
    for (int i = 0; i < 6; ++i)
        viewers.push_back(i % 2 ? TestViewer::viaRelay(relay.port(), id) : TestViewer::direct(o.port));
    std::vector<Outcome> outcomes(6, Outcome::closed);
    {
        std::vector<std::thread> logins;
        for (int i = 0; i < 6; ++i)
            logins.emplace_back([&, i] { outcomes[i] = viewers[i]->login(kPassword); });
        for (auto& t : logins) t.join();
    }
    for (int i = 0; i < 6; ++i) ASSERT_EQ(outcomes[i], Outcome::accepted) << "viewer " << i;
    for (int i = 0; i < 6; ++i) {
        auto f = viewers[i]->waitFor(Msg::frame);
        ASSERT_TRUE(f) << "viewer " << i;
        EXPECT_EQ(frameSize(*f), std::make_pair(kW, kH)) << "viewer " << i;
    }
    EXPECT_TRUE(host.waitLine("6 izleyici bağlı  — son: ")) << host.output();

    // A change on the screen reaches all six.
    Screen screen(xvfb.display());
    for (auto& v : viewers)
        while (v->waitFor(Msg::frame, 150ms)) {
        }
    screen.fill(300, 200, 320, 240, 0xaa00aa);
    for (int i = 0; i < 6; ++i) {
        auto f = viewers[i]->waitFor(Msg::frame, 10s);
        ASSERT_TRUE(f) << "viewer " << i << " got no frame after the change";
        EXPECT_GT(readI32(f->payload, 16), 0);
    }

    EXPECT_EQ(host.stop(), 0) << host.output();
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(viewers[i]->waitFor(Msg::bye, 5s)) << "viewer " << i;
    EXPECT_EQ(host.lines().back(), "Paylaşım kapalı.");
}

// A viewer on a slow link gets the screen as it is now, not a queue of old
// frames: once the screen stops changing, what reaches it before the last
// change shows is at most the frame under way and the newest one, plus the
// little the connection holds, however long it has been behind. (The
// kernel's send buffer grows to megabytes on its own; filled with frames, it
// would hold the viewer's picture many seconds behind the screen.)
TEST_F(HeadlessHostTest, SlowViewerGetsTheNewestPictureNotAQueueOfOldFrames) {
    const HostOptions o = options();
    HostProcess host(o);
    ASSERT_TRUE(host.waitLine("Paylaşım açık. ID: ")) << host.output();

    auto link = test::ThrottledLink::connect(o.port, 2e6 / 8);  // 2 Mbit/s
    auto ch = std::make_shared<SecureChannel>(link->sock());
    link->sock()->setRecvTimeout(30);
    ASSERT_TRUE(ch->viewerHandshake(kPassword));
    ASSERT_EQ(ch->receive().type, Msg::accept);

    // The viewer paints every frame and notes the link's byte count when a
    // mark drawn last first shows.
    constexpr int kMarkX = 700, kMarkY = 560;
    constexpr unsigned long kMark = 0x20e040;
    std::atomic<std::size_t> largest{0}, bytesAtMark{0}, bytesWhenShown{0};
    std::atomic<bool> markDrawn{false};
    std::thread reader([&] {
        RemoteCanvas canvas;
        try {
            for (;;) {
                const auto r = ch->receive();
                if (r.type != Msg::frame) continue;
                largest = std::max<std::size_t>(largest, r.payload.size());
                if (!canvas.drawFrame(r.payload) || !markDrawn) continue;
                const std::uint32_t px = canvas.pixel(kMarkX + 100, kMarkY + 50);
                const int red = int(px >> 16 & 0xff), green = int(px >> 8 & 0xff), blue = int(px & 0xff);
                if (std::abs(red - 0x20) < 16 && std::abs(green - 0xe0) < 16 && std::abs(blue - 0x40) < 16) {
                    bytesWhenShown = link->bytesRead();
                    return;
                }
            }
        } catch (const ConnectionError&) {
        }
    });
    struct Join {
        std::thread& t;
        std::shared_ptr<Sock> s;
        ~Join() {
            s->close();
            if (t.joinable()) t.join();
        }
    } join{reader, link->sock()};

    // Large frames, changing all the time, far more than the link takes.
    Screen s(xvfb.display());
    std::uint32_t seed = 2463534242u;
    for (const auto end = Clock::now() + 8s; Clock::now() < end;) {
        s.noise(0, 0, 640, 480, seed);
        std::this_thread::sleep_for(30ms);
    }
    bytesAtMark = link->bytesRead();
    markDrawn = true;
    s.fill(kMarkX, kMarkY, 200, 100, kMark);
    reader.join();

    ASSERT_GT(bytesWhenShown, 0u) << "the last change never reached the slow viewer";
    const std::size_t behind = bytesWhenShown - bytesAtMark;
    std::printf("figure: bytes the slow viewer read after the last change until it showed: %zu (largest frame %zu)\n",
                behind, largest.load());
    EXPECT_LE(behind, 2 * largest + 256 * 1024);
    EXPECT_EQ(host.stop(), 0) << host.output();
}

// A viewer that stops reading altogether (a hung program, a frozen
// machine behind a live connection) fills the host's send buffer. The host
// must give up on that one and keep the others' frames coming meanwhile.
TEST_F(HeadlessHostTest, ViewerThatStopsReadingIsDroppedAndTheOthersKeepGettingFrames) {
    const HostOptions o = options();
    HostProcess host(o);
    ASSERT_TRUE(host.waitLine("Paylaşım açık. ID: ")) << host.output();

    auto reader = TestViewer::direct(o.port);
    ASSERT_EQ(reader->login(kPassword), Outcome::accepted);
    ASSERT_TRUE(reader->waitFor(Msg::frame));

    // The stuck viewer: logs in, reads the accept record and nothing more.
    auto stuckSock = Sock::connect("127.0.0.1", o.port, 5);
    auto stuck = std::make_shared<SecureChannel>(stuckSock);
    stuckSock->setRecvTimeout(20);
    ASSERT_TRUE(stuck->viewerHandshake(kPassword));
    ASSERT_EQ(stuck->receive().type, Msg::accept);
    ASSERT_TRUE(host.waitLine("2 izleyici bağlı  — son: ")) << host.output();

    // The screen changes all the time, with large frames.
    std::atomic<bool> drawing{true};
    std::thread painter([&] {
        Screen s(xvfb.display());
        std::uint32_t seed = 2463534242u;
        const auto end = Clock::now() + 60s;
        while (drawing && Clock::now() < end) {
            s.noise(0, 0, 640, 480, seed);
            std::this_thread::sleep_for(30ms);
        }
    });
    struct Join {
        std::atomic<bool>& flag;
        std::thread& t;
        ~Join() {
            flag = false;
            if (t.joinable()) t.join();
        }
    } join{drawing, painter};

    // The reader keeps getting frames, apart from a pause while the host
    // waits for the stuck viewer's buffer; the stuck viewer is let go.
    const auto start = Clock::now();
    auto last = start;
    Clock::duration longestGap{};
    int frames = 0, framesAfterDrop = 0;
    bool dropped = false;
    while (Clock::now() - start < 45s && framesAfterDrop < 10) {
        if (reader->waitFor(Msg::frame, 500ms)) {
            const auto now = Clock::now();
            longestGap = std::max(longestGap, now - last);
            last = now;
            ++frames;
            if (dropped) ++framesAfterDrop;
        }
        if (!dropped && host.waitLine("1 izleyici bağlı", 0ms)) dropped = true;
    }
    longestGap = std::max(longestGap, Clock::now() - last);
    std::printf("figure: reader's longest wait for a frame while another viewer stopped reading: %lld ms (%d frames)\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(longestGap).count()),
                frames);
    EXPECT_TRUE(dropped) << "the viewer that stopped reading was never let go\n" << host.output();
    EXPECT_LT(Clock::now() - last, 2s) << "the reader's frames stopped";
    stuckSock->close();
    EXPECT_EQ(host.stop(), 0) << host.output();
}

// The X server going away under a running host with a viewer: the viewer
// is sent away, the host says why on its status line and on standard error
// and ends with status 3, not a crash and not Qt's or Xlib's own exit.
TEST(HeadlessHostDisplay, XServerGoingAwayEndsTheHostWithAClearMessage) {
    test::Xvfb xvfb(std::to_string(kW) + "x" + std::to_string(kH));
    HostOptions o;
    o.display = xvfb.display();
    o.password = kPassword;
    o.port = test::freePort();
    HostProcess host(o);
    ASSERT_TRUE(host.waitLine("Paylaşım açık. ID: ")) << host.output();
    auto v = TestViewer::direct(o.port);
    ASSERT_EQ(v->login(kPassword), Outcome::accepted);
    ASSERT_TRUE(v->waitFor(Msg::frame));

    xvfb.stop();

    EXPECT_TRUE(v->waitEnded(10s));  // bye first where the host got to send it, or just closed
    const auto status = host.waitExited(15s);
    ASSERT_TRUE(status) << "the host is still running:\n" << host.output();
    EXPECT_EQ(*status, 3) << host.output();
    const std::string out = host.output();
    EXPECT_NE(out.find("X sunucusuyla bağlantı koptu (X ekranı kapandı): paylaşım durduruldu."), std::string::npos)
        << out;
    EXPECT_NE(out.find("morvask-host: " + o.display + " X ekranı kapandı; program sonlanıyor."), std::string::npos)
        << out;
    for (const char* crash : {"AddressSanitizer", "runtime error", "XIO:", "The X11 connection broke"})
        EXPECT_EQ(out.find(crash), std::string::npos) << crash << " in:\n" << out;
}

// Connections that come and go without a session each show the waiting
// status again; the host prints it only when it changes.
TEST_F(HeadlessHostTest, StatusLinesArePrintedOnlyWhenTheyChange) {
    const HostOptions o = options();
    HostProcess host(o);
    ASSERT_TRUE(host.waitLine("Paylaşım açık. ID: ")) << host.output();
    for (int i = 0; i < 30; ++i) {
        test::TcpClient c(o.port);  // hangs up before its handshake
    }
    {
        auto v = TestViewer::direct(o.port);
        ASSERT_EQ(v->login(kPassword), Outcome::accepted) << host.output();
        ASSERT_TRUE(host.waitLine("UZAKTAN BAĞLANTI AKTİF")) << host.output();
        v->send(Msg::bye);
        ASSERT_TRUE(v->waitEnded());
    }
    // The host says it waits again once the viewer's session has ended.
    ASSERT_TRUE(host.waitLine("Paylaşım açık, bağlantı bekleniyor.")) << host.output();
    EXPECT_EQ(host.stop(), 0) << host.output();
    const auto lines = host.lines();
    int waiting = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] == "Paylaşım açık, bağlantı bekleniyor.") ++waiting;
        if (i > 0) {
            EXPECT_NE(lines[i], lines[i - 1]) << "printed twice in a row:\n" << host.output();
        }
    }
    EXPECT_GE(waiting, 1);
    EXPECT_LE(waiting, 3) << host.output();  // before the viewer, maybe once between, after it
}

// A file whose name carries a carriage return, an escape sequence and a
// right-to-left override: the host's output (its log) shows the name with
// those replaced, and no control character of the viewer's reaches it.
TEST_F(HeadlessHostTest, AFileNameWithControlCharactersIsLoggedSafely) {
    const HostOptions o = options();
    HostProcess host(o);
    ASSERT_TRUE(host.waitLine("Paylaşım açık. ID: ")) << host.output();
    auto v = TestViewer::direct(o.port);
    ASSERT_EQ(v->login(kPassword), Outcome::accepted);
    v->send(Msg::fileBegin, ByteWriter().string("rapor\r\x1b[31mkırmızı\u202Etxt.exe").i64(3).data);
    v->send(Msg::fileChunk, toBytes("abc"));
    v->send(Msg::fileEnd);
    EXPECT_TRUE(host.waitLine("Dosya alındı: İndirilenler/Morvask-Alinan")) << host.output();
    v->send(Msg::bye);
    ASSERT_TRUE(v->waitEnded());
    EXPECT_EQ(host.stop(), 0) << host.output();
    const auto lines = host.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Dosya alınıyor: rapor__[31mkırmızı_txt.exe"), lines.end())
        << host.output();
    const std::string out = host.output();
    EXPECT_EQ(out.find('\r'), std::string::npos);
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    EXPECT_EQ(out.find("\u202E"), std::string::npos);
}

}  // namespace
