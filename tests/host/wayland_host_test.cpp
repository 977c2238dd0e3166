// morvask-host sharing a GNOME desktop on Wayland: the real program in a
// headless GNOME session of the test's own (mutter, or gnome-shell where the
// keyboard layout matters), a full-screen test window of known colours on
// it, and viewers built from the program's own channel classes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/byte_codec.h"
#include "core/keys.h"
#include "core/messages.h"
#include "core/msg.h"
#include "viewer/remote_canvas.h"
#include "tests/support/gnome_session.h"
#include "tests/support/host_process.h"
#include "tests/support/loopback.h"
#include "tests/support/test_viewer.h"
#include "tests/support/test_window.h"

using namespace morvask;
using namespace std::chrono_literals;
using test::HostOptions;
using test::HostProcess;
using test::TestViewer;
using Outcome = TestViewer::Outcome;

namespace {

constexpr const char* kPassword = "gece-nöbeti 42";
constexpr int kW = 1280, kH = 800;

// The test window's quadrants, and a point well inside each.
struct Quadrant {
    int x, y;
    std::uint32_t rgb;
};
constexpr Quadrant kQuadrants[] = {{320, 200, 0xd02828}, {960, 200, 0x28a050}, {320, 600, 0x2850d0},
                                   {960, 600, 0xe0c020}};

// JPEG keeps flat colours within a few steps per channel.
bool near(std::uint32_t got, std::uint32_t want, int tolerance = 10) {
    for (int shift : {0, 8, 16}) {
        const int a = int(got >> shift & 0xff), b = int(want >> shift & 0xff);
        if (std::abs(a - b) > tolerance) return false;
    }
    return true;
}

std::string hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%06x", v & 0xffffff);
    return buf;
}

Bytes mouse(std::uint8_t action, std::uint8_t button, int x, int y, int value = 0) {
    return encodeMouse({action, button, x, y, value});
}

void typeKey(TestViewer& v, const char* xkbName, bool down) {
    const auto vk = vkOfKeyName(xkbName);
    ASSERT_TRUE(vk) << xkbName;
    v.send(Msg::key, encodeKey({down, *vk}));
}

// Types keys by their position, as a viewer does, each pressed and released.
void typeKeys(TestViewer& v, std::initializer_list<const char*> names) {
    for (const char* n : names) {
        typeKey(v, n, true);
        typeKey(v, n, false);
    }
}

bool waitTyped(const test::TestWindow& w, const std::string& want, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (w.typed() != want && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    return w.typed() == want;
}

class WaylandHostTest : public ::testing::Test {
protected:
    explicit WaylandHostTest(test::GnomeSession::Options o = {}) : session(o) {}

    // The test window on the screen, morvask-host sharing it, and one
    // viewer admitted with its first frame drawn on `canvas`.
    void share() {
        window.emplace(session);
        ASSERT_TRUE(window->waitLine("shown 1280x800")) << window->output();
        o.password = kPassword;
        o.port = test::freePort();
        o.sessionEnv = session.env();
        host.emplace(o);
        ASSERT_TRUE(host->waitLine("Paylaşım açık. ID: ")) << host->output();
        v = TestViewer::direct(o.port);
        ASSERT_EQ(v->login(kPassword), Outcome::accepted) << host->output();
        auto f = v->waitFor(Msg::frame);
        ASSERT_TRUE(f) << "no first frame";
        canvas.drawFrame(f->payload);
    }

    // Moves the pointer until the window has seen it: it learns of the
    // virtual pointer a moment after its first use.
    bool pointerOnWindow() {
        for (int i = 0; i < 100 && !window->waitLine("enter", 100ms); ++i) v->send(Msg::mouse, mouse(0, 0, 20 + i % 2, 20));
        return window->waitLine("enter").has_value();
    }

    test::GnomeSession session;
    std::optional<test::TestWindow> window;
    HostOptions o;
    std::optional<HostProcess> host;
    RemoteCanvas canvas;
    std::unique_ptr<TestViewer> v;
};

TEST_F(WaylandHostTest, ViewerSeesTheScreenAndItsChangesAndControlsTheWindow) {
    ASSERT_NO_FATAL_FAILURE(share());
    ASSERT_EQ(canvas.width(), kW);
    ASSERT_EQ(canvas.height(), kH);
    // The first frame is the whole screen: the window's four quadrants,
    // corner to corner.
    for (const auto& q : kQuadrants)
        EXPECT_TRUE(near(canvas.pixel(q.x, q.y), q.rgb)) << q.x << "," << q.y << ": " << hex(canvas.pixel(q.x, q.y));
    for (const auto& q : {Quadrant{2, 2, 0xd02828}, Quadrant{1277, 2, 0x28a050}, Quadrant{2, 797, 0x2850d0},
                          Quadrant{1277, 797, 0xe0c020}})
        EXPECT_TRUE(near(canvas.pixel(q.x, q.y), q.rgb)) << q.x << "," << q.y << ": " << hex(canvas.pixel(q.x, q.y));
    EXPECT_TRUE(host->waitLine("UZAKTAN BAĞLANTI AKTİF: 127.0.0.1  [katılımsız]")) << host->output();

    // A change on the screen reaches the viewer as a frame that covers it.
    window->send("fill 102030 100 100 200 150");
    bool seen = false;
    for (int i = 0; i < 50 && !seen; ++i) {
        auto f = v->waitFor(Msg::frame, 10s);
        ASSERT_TRUE(f) << "no frame after the change";
        canvas.drawFrame(f->payload);
        seen = near(canvas.pixel(200, 175), 0x102030);
    }
    EXPECT_TRUE(seen) << hex(canvas.pixel(200, 175));
    EXPECT_TRUE(near(canvas.pixel(320, 300), 0xd02828)) << hex(canvas.pixel(320, 300));

    // The screen's size, as the viewer asks for it.
    v->send(Msg::resolution);
    auto ack = v->waitFor(Msg::resolutionAck);
    ASSERT_TRUE(ack);
    EXPECT_EQ(readI32(ack->payload, 1), kW);
    EXPECT_EQ(readI32(ack->payload, 5), kH);

    // The pointer, until the window has seen it, then a click.
    ASSERT_TRUE(pointerOnWindow()) << window->output();
    v->send(Msg::mouse, mouse(0, 0, 400, 300));
    v->send(Msg::mouse, mouse(1, 0, 400, 300));
    v->send(Msg::mouse, mouse(2, 0, 400, 300));
    EXPECT_TRUE(window->waitLine("press 1 400 300")) << window->output();
    EXPECT_TRUE(window->waitLine("release 1 400 300")) << window->output();
    v->send(Msg::mouse, mouse(1, 1, 900, 500));
    v->send(Msg::mouse, mouse(2, 1, 900, 500));
    EXPECT_TRUE(window->waitLine("press 2 900 500")) << window->output();
    v->send(Msg::mouse, mouse(3, 0, 900, 500, 240));
    EXPECT_TRUE(window->waitLine("wheel 1")) << window->output();

    // Keys by position on plain mutter's US layout, Shift held by VK.
    typeKeys(*v, {"AD05", "AC01", "AB07", "AE01", "SPCE"});
    v->send(Msg::key, encodeKey({true, 16}));
    typeKeys(*v, {"AC02"});
    v->send(Msg::key, encodeKey({false, 16}));
    EXPECT_TRUE(waitTyped(*window, "tam1 S")) << window->output();

    EXPECT_EQ(host->stop(), 0) << host->output();
    EXPECT_TRUE(v->waitFor(Msg::bye, 5s));
}

TEST_F(WaylandHostTest, ClipboardTextBothWaysAndAFileSetFromTheViewer) {
    ASSERT_NO_FATAL_FAILURE(share());

    // Viewer to desktop.
    const std::string text = "Günaydın — ğüşiöçı IĞÜŞİÖÇ";
    v->send(Msg::clip, toBytes(text));
    EXPECT_EQ(window->askUntil("clip-text", "clip-text " + text), "clip-text " + text);
    EXPECT_TRUE(host->waitLine("Pano alındı (26 karakter)")) << host->output();

    // Desktop to viewer.
    window->send("clip-set Masaüstünden: çağrı 7");
    auto clip = v->waitFor(Msg::clip, 10s);
    ASSERT_TRUE(clip) << host->output();
    EXPECT_EQ(toString(clip->payload), "Masaüstünden: çağrı 7");

    // A file set from the viewer lands in a private folder and on the
    // desktop's clipboard as those files.
    const std::string a = "birinci dosya\n", b(70000, 'x');
    ClipFilesBeginMsg begin;
    begin.files = {{"not ç.txt", std::int64_t(a.size())}, {"veri.bin", std::int64_t(b.size())}};
    v->send(Msg::clipFilesBegin, encodeClipFilesBegin(begin));
    v->send(Msg::clipFilesChunk, toBytes(a));
    v->send(Msg::clipFilesChunk, toBytes(b.substr(0, 65536)));
    v->send(Msg::clipFilesChunk, toBytes(b.substr(65536)));
    v->send(Msg::clipFilesEnd);
    std::string answer;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
        const std::size_t from = window->lines().size();
        window->send("clip-files");
        if (auto line = window->waitLine("clip-files ", 2s, from)) answer = line->substr(11);
        if (answer.find('|') != std::string::npos) break;
        std::this_thread::sleep_for(100ms);
    }
    const auto bar = answer.find('|');
    ASSERT_NE(bar, std::string::npos) << answer;
    const std::string first = answer.substr(0, bar), second = answer.substr(bar + 1);
    EXPECT_EQ(std::filesystem::path(first).filename(), "not ç.txt");
    EXPECT_EQ(std::filesystem::path(second).filename(), "veri.bin");
    EXPECT_EQ(std::filesystem::path(first).parent_path(), std::filesystem::path(second).parent_path());
    EXPECT_EQ(test::readWholeFile(first), a);
    EXPECT_EQ(test::readWholeFile(second), b);
    const auto perms = std::filesystem::status(std::filesystem::path(first).parent_path()).permissions();
    EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_all);
    EXPECT_EQ(host->stop(), 0) << host->output();
}

// The compositor killed under a running host with a viewer: the viewer is
// sent away, the host says why and ends with status 3, as when the X server
// goes away.
TEST_F(WaylandHostTest, CompositorGoingAwayEndsTheHostWithAClearMessage) {
    ASSERT_NO_FATAL_FAILURE(share());

    session.killCompositor();

    EXPECT_TRUE(v->waitEnded(10s));
    const auto status = host->waitExited(15s);
    ASSERT_TRUE(status) << "the host is still running:\n" << host->output();
    EXPECT_EQ(*status, 3) << host->output();
    const std::string out = host->output();
    EXPECT_NE(out.find("GNOME masaüstüyle bağlantı koptu (Wayland oturumu kapandı): paylaşım durduruldu."),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("morvask-host: wayland-morvask Wayland oturumu (GNOME) kapandı; program sonlanıyor."),
              std::string::npos)
        << out;
    for (const char* crash : {"AddressSanitizer", "runtime error", "Segmentation", "The Wayland connection broke"})
        EXPECT_EQ(out.find(crash), std::string::npos) << crash << " in:\n" << out;
}

// Under gnome-shell, with the Turkish layout.
class WaylandShellTest : public WaylandHostTest {
protected:
    WaylandShellTest() : WaylandHostTest(turkish()) {}
    static test::GnomeSession::Options turkish() {
        test::GnomeSession::Options o;
        o.shell = true;
        o.layout = "tr";
        return o;
    }
};

// The person at the desktop stops the sharing with the stop button of
// GNOME's screen-sharing indicator (top right of the top bar, here clicked
// by the viewer): the session closes, and the host ends as when the
// display goes away, saying why.
TEST_F(WaylandShellTest, StoppingFromGnomesIndicatorEndsTheHostWithAClearMessage) {
    ASSERT_NO_FATAL_FAILURE(share());
    std::optional<int> status;
    for (int i = 0; i < 20 && !status; ++i) {
        v->send(Msg::mouse, mouse(0, 0, 1204, 16));
        v->send(Msg::mouse, mouse(1, 0, 1204, 16));
        v->send(Msg::mouse, mouse(2, 0, 1204, 16));
        status = host->waitExited(1s);
    }
    ASSERT_TRUE(status) << "the host is still running:\n" << host->output();
    EXPECT_EQ(*status, 3) << host->output();
    EXPECT_TRUE(v->waitEnded(5s));
    const std::string out = host->output();
    EXPECT_NE(out.find("GNOME uzak masaüstü oturumu kapatıldı: paylaşım durduruldu."), std::string::npos) << out;
    EXPECT_NE(out.find("morvask-host: wayland-morvask GNOME uzak masaüstü oturumu kapatıldı; program sonlanıyor."),
              std::string::npos)
        << out;
}

// Keys sent by position type what the Turkish keyboard shows on them.
TEST_F(WaylandShellTest, TurkishTextTypedByPosition) {
    ASSERT_NO_FATAL_FAILURE(share());
    // The shell shows its overview after it started: a click on the
    // window's picture there brings the window forward, as a person would,
    // and the next click reaches the window.
    for (int i = 0; i < 20 && !window->waitLine("release 1 640 400", 500ms); ++i) {
        v->send(Msg::mouse, mouse(0, 0, 640, 400));
        v->send(Msg::mouse, mouse(1, 0, 640, 400));
        v->send(Msg::mouse, mouse(2, 0, 640, 400));
    }
    ASSERT_TRUE(window->waitLine("release 1 640 400")) << window->output();

    // ğ ü ş i ö ç ı: the keys right of P, right of that, right of L, right
    // of that, right of M, right of that, and the I key.
    typeKeys(*v, {"AD11", "AD12", "AC10", "AC11", "AB08", "AB09", "AD08"});
    EXPECT_TRUE(waitTyped(*window, "ğüşiöçı")) << window->output();
    v->send(Msg::key, encodeKey({true, 16}));
    typeKeys(*v, {"AD08", "AD11", "AD12", "AC10", "AC11", "AB08", "AB09"});
    v->send(Msg::key, encodeKey({false, 16}));
    EXPECT_TRUE(waitTyped(*window, "ğüşiöçıIĞÜŞİÖÇ")) << window->output();
    EXPECT_EQ(host->stop(), 0) << host->output();
}

}  // namespace
