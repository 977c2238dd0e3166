// The sharing engine end to end on the test session's X display: real
// listener, real loopback connections, viewers built from the program's own
// channel classes, input observed from outside, scripted answers from the
// user.
#include <gtest/gtest.h>

#include <optional>

#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/byte_codec.h"
#include "core/ids.h"
#include "core/msg.h"
#include "host/broadcast.h"
#include "host/clipboard_tick.h"
#include "host/sharing_engine.h"
#include "platform/clipboard.h"
#include "platform/dispatch.h"
#include "tests/support/qt_env.h"
#include "tests/support/relay_process.h"
#include "tests/support/scripted_host_ui.h"
#include "tests/support/shell.h"
#include "tests/support/loopback.h"
#include "tests/support/test_viewer.h"
#include "tests/support/xvfb.h"
// Last: Xlib's macros.
#include "tests/support/event_window.h"

using namespace morvask;
using namespace std::chrono_literals;
using test::TestViewer;
using Outcome = TestViewer::Outcome;

namespace {

auto* const env = ::testing::AddGlobalTestEnvironment(new test::QtEnv(true));

constexpr const char* kOneTime = "111111";
constexpr const char* kUnattended = "katılımsız-şifre";

struct FrameHeader {
    int W, H, x, y, w, h;
};
FrameHeader header(const Bytes& p) {
    return {readI32(p, 0), readI32(p, 4), readI32(p, 8), readI32(p, 12), readI32(p, 16), readI32(p, 20)};
}

class SharingTest : public ::testing::Test {
protected:
    void SetUp() override {
        state->relayId.set("123456789");
        state->oneTimePassword.set(kOneTime);
        state->unattendedPassword.set(std::string(kUnattended));
        options.port = test::freePort();
        options.relaySlots = false;
        // A test viewer's answer takes a key derivation, which under the
        // sanitizers on a loaded machine can take longer than the door's
        // usual wait; no test here is about that wait.
        options.firstAnswerDeadline = std::chrono::seconds(20);
        options.threads = &threads;  // so that TearDown can wait for them before the members they use go
        options.unattendedEnabled = [this] { return unattended.load(); };
        options.penalty = [this](std::shared_ptr<Sock>, std::chrono::seconds s) {
            std::lock_guard g(m);
            penalties.push_back(static_cast<int>(s.count()));
        };
    }
    void start() {
        dispatch = makeQtDispatch();
        engine = SharingEngine::create(state, ui, dispatch, makeQtClipboard(), options);
        engine->toggleShare();
        ASSERT_TRUE(state->sharing);
    }
    void TearDown() override {
        if (!engine) return;
        engine->stopShare();
        test::pumpUntil([&] { return engine->viewerCount() == 0; }, 10s);
        EXPECT_TRUE(engine->broadcast().waitEnd(10s));
        test::pumpUntil([&] { return engine->relaySlots().running() == 0; }, 10s);
        test::pumpUntil([] { return false; }, 100ms);  // let posted displays run
        threads.close();
        EXPECT_TRUE(threads.waitAll(30s)) << threads.running() << " threads left";
    }

    std::unique_ptr<TestViewer> admitted() {
        ui->answer(true);
        auto v = TestViewer::direct(options.port);
        EXPECT_EQ(v->login(kOneTime), Outcome::accepted);
        return v;
    }
    bool statusSeen(const std::string& s) {
        return test::pumpUntil([&] {
            for (const auto& x : ui->statuses())
                if (x == s) return true;
            return false;
        }, 10s);
    }
    std::vector<int> penaltiesNow() {
        std::lock_guard g(m);
        return penalties;
    }

    std::shared_ptr<test::ScriptedHostUi> ui = std::make_shared<test::ScriptedHostUi>();
    std::shared_ptr<SharingState> state = std::make_shared<SharingState>();
    std::atomic<bool> unattended{false};
    std::mutex m;
    std::vector<int> penalties;
    ThreadOwner threads;
    std::shared_ptr<UiDispatch> dispatch;
    std::shared_ptr<SharingEngine> engine;
    SharingOptions options;
};

TEST_F(SharingTest, StartingSharingListensAndSaysSo) {
    start();
    EXPECT_EQ(ui->lastStatus(), "Paylaşım açık. ID: 123 456 789");
    EXPECT_TRUE(ui->shareButton());
}

TEST_F(SharingTest, ApprovedViewerIsAcceptedAndGetsACompleteFrame) {
    start();
    auto v = admitted();
    ASSERT_EQ(ui->questions().size(), 1u);
    EXPECT_EQ(ui->questions()[0],
              "Bağlantı isteği|127.0.0.1 adresinden gelen bağlantı şifreyi doğruladı.\n\nBu kişi ekranınızı "
              "görüntüleyebilecek ve fare/klavyenizi kontrol edebilecek.\n\nİzin veriyor musunuz?");
    auto f = v->waitFor(Msg::frame);
    ASSERT_TRUE(f);
    const auto h = header(f->payload);
    EXPECT_EQ(h.W, 1920);
    EXPECT_EQ(h.H, 1080);
    EXPECT_EQ((std::vector<int>{h.x, h.y, h.w, h.h}), (std::vector<int>{0, 0, 1920, 1080}));
    EXPECT_TRUE(statusSeen("UZAKTAN BAĞLANTI AKTİF: 127.0.0.1"));
    EXPECT_EQ(ui->title(), "Morvask  —  ● UZAKTAN BAĞLANTI AKTİF (127.0.0.1)");
    EXPECT_TRUE(ui->kickEnabled());
}

TEST_F(SharingTest, RefusedViewerGetsDenyAndTheConnectionEnds) {
    start();
    ui->answer(false);
    auto v = TestViewer::direct(options.port);
    EXPECT_EQ(v->login(kOneTime), Outcome::denied);
    EXPECT_EQ(engine->viewerCount(), 0u);
}

TEST_F(SharingTest, ViewOnlyQuestionSaysWatchOnly) {
    state->viewOnly = true;
    start();
    auto v = TestViewer::direct(options.port);
    EXPECT_EQ(v->login(kOneTime), Outcome::denied);  // no answer queued: the default refuses
    ASSERT_EQ(ui->questions().size(), 1u);
    EXPECT_NE(ui->questions()[0].find("Bu kişi ekranınızı yalnızca görüntüleyebilecek.\n\n"), std::string::npos);
}

TEST_F(SharingTest, UnattendedPasswordAdmitsWithoutAQuestion) {
    unattended = true;
    start();
    auto v = TestViewer::direct(options.port);
    EXPECT_EQ(v->login(kUnattended), Outcome::accepted);
    EXPECT_TRUE(ui->questions().empty());
    EXPECT_TRUE(statusSeen("UZAKTAN BAĞLANTI AKTİF: 127.0.0.1  [katılımsız]"));
    EXPECT_TRUE(v->waitFor(Msg::frame));
}

TEST_F(SharingTest, UnattendedPasswordIsAFailedAttemptWhileUnattendedAccessIsOff) {
    start();
    auto v = TestViewer::direct(options.port);
    EXPECT_EQ(v->login(kUnattended), Outcome::closed);  // nothing sent; closed after the delay
    EXPECT_TRUE(ui->questions().empty());
    EXPECT_EQ(penaltiesNow(), std::vector<int>{1});
    EXPECT_EQ(state->fails, 1);
}

TEST_F(SharingTest, FailedAttemptsAreSlowedAndRotateThePasswordAtTheFifth) {
    options.rotationSpacing = 0ms;  // every fifth failure, whenever it comes
    start();
    for (int i = 0; i < 5; ++i) {
        auto v = TestViewer::direct(options.port);
        EXPECT_EQ(v->login("999999"), Outcome::closed);
    }
    EXPECT_EQ(penaltiesNow(), (std::vector<int>{1, 2, 3, 4, 5}));
    ASSERT_TRUE(statusSeen("Çok sayıda hatalı deneme: şifre yenilendi."));
    ASSERT_EQ(ui->passwords().size(), 1u);
    const std::string fresh = ui->passwords()[0];
    EXPECT_EQ(fresh.size(), 6u);
    EXPECT_EQ(state->oneTimePassword.get(), fresh);

    // The old one-time password is now a failed attempt too: the sixth.
    auto old = TestViewer::direct(options.port);
    if (fresh != kOneTime) {
        EXPECT_EQ(old->login(kOneTime), Outcome::closed);
    }

    // An admitted viewer resets the count: the next failure waits 1 s again.
    unattended = true;
    auto ok = TestViewer::direct(options.port);
    EXPECT_EQ(ok->login(kUnattended), Outcome::accepted);
    EXPECT_TRUE(test::pumpUntil([&] { return state->fails == 0; }, 5s));  // reset right after accept is sent
    auto bad = TestViewer::direct(options.port);
    EXPECT_EQ(bad->login("999999"), Outcome::closed);
    EXPECT_EQ(penaltiesNow().back(), 1);
}

// Under attack the one-time password is replaced only once the failures
// have gone on for the spacing, so the one just read out stays valid that
// long however fast attempts fail.
TEST_F(SharingTest, FailuresReplaceThePasswordOnlyOnceTheyHaveGoneOnForTheSpacing) {
    // Long enough for five failed logins even on a loaded machine (each
    // takes a key derivation on both sides).
    options.rotationSpacing = 8s;
    start();
    // The spacing counts from the first failure's evaluation, which comes
    // before its viewer sees the connection close.
    std::optional<std::chrono::steady_clock::time_point> first;
    for (int i = 0; i < 5; ++i) {
        auto v = TestViewer::direct(options.port);
        EXPECT_EQ(v->login("999999"), Outcome::closed);
        if (!first) first = std::chrono::steady_clock::now();
    }
    ASSERT_EQ(penaltiesNow().size(), 5u);
    test::pumpUntil([] { return false; }, 100ms);  // a replacement would have been posted by now
    ASSERT_LT(std::chrono::steady_clock::now() - *first, 7s) << "five failures took longer than the spacing";
    EXPECT_TRUE(ui->passwords().empty()) << "replaced before the spacing";
    EXPECT_EQ(state->oneTimePassword.get(), kOneTime);

    test::pumpUntil([&] { return std::chrono::steady_clock::now() - *first > 8200ms; }, 15s);
    auto sixth = TestViewer::direct(options.port);
    EXPECT_EQ(sixth->login("999999"), Outcome::closed);
    ASSERT_TRUE(statusSeen("Çok sayıda hatalı deneme: şifre yenilendi."));
    EXPECT_EQ(ui->passwords().size(), 1u);
}

TEST_F(SharingTest, PenaltyStopsGrowingAtThirtySeconds) {
    start();
    state->fails = 41;
    auto v = TestViewer::direct(options.port);
    EXPECT_EQ(v->login("999999"), Outcome::closed);
    EXPECT_EQ(penaltiesNow(), std::vector<int>{30});
}

TEST_F(SharingTest, MouseAndKeysActOnTheRealDisplay) {
    test::EventWindow w;
    start();
    auto v = admitted();
    ASSERT_TRUE(v->waitFor(Msg::frame));
    w.drain();

    v->send(Msg::mouse, ByteWriter().u8(0).u8(0).i32(321).i32(234).i32(0).data);
    ASSERT_TRUE(test::pumpUntil([&] { return w.pointer().x == 321 && w.pointer().y == 234; }, 5s));

    v->send(Msg::mouse, ByteWriter().u8(1).u8(0).i32(321).i32(234).i32(0).data);
    v->send(Msg::mouse, ByteWriter().u8(2).u8(0).i32(321).i32(234).i32(0).data);
    auto press = w.nextOf(ButtonPress, 5s);
    ASSERT_TRUE(press);
    EXPECT_EQ(press->xbutton.button, 1u);
    ASSERT_TRUE(w.nextOf(ButtonRelease, 5s));

    // Control (VK 17) held with C (VK 67) arrives as Control+c.
    v->send(Msg::key, ByteWriter().u8(1).i32(17).data);
    v->send(Msg::key, ByteWriter().u8(1).i32(67).data);
    v->send(Msg::key, ByteWriter().u8(0).i32(67).data);
    v->send(Msg::key, ByteWriter().u8(0).i32(17).data);
    std::optional<XEvent> c;
    for (auto e = w.next(5s); e; e = w.next(5s)) {
        if (e->type == KeyPress && test::keysymOf(*e) == XK_c) {
            c = e;
            break;
        }
    }
    ASSERT_TRUE(c) << "no KeyPress of c";
    EXPECT_TRUE(c->xkey.state & ControlMask);
}

TEST_F(SharingTest, ViewOnlyDropsInputClipboardAndFilesButAnswersTheRest) {
    test::EventWindow w;
    state->viewOnly = true;
    start();
    auto v = admitted();
    ASSERT_TRUE(v->waitFor(Msg::frame));
    XWarpPointer(w.display(), None, DefaultRootWindow(w.display()), 0, 0, 0, 0, 10, 10);
    XSync(w.display(), False);
    test::shellOutput("printf 'yerel metin' | timeout 5 xclip -selection clipboard -i >/dev/null 2>&1");

    v->send(Msg::mouse, ByteWriter().u8(0).u8(0).i32(500).i32(400).i32(0).data);
    v->send(Msg::key, ByteWriter().u8(1).i32(65).data);
    v->send(Msg::key, ByteWriter().u8(0).i32(65).data);
    v->send(Msg::clip, toBytes("uzaktan gelen"));
    v->send(Msg::fileBegin, ByteWriter().string("dosya.txt").i64(3).data);
    v->send(Msg::fileChunk, toBytes("abc"));
    v->send(Msg::fileEnd);

    // Still answered: quality, requestFull and res.
    v->send(Msg::quality, Bytes{5});
    v->send(Msg::resolution);
    auto ack = v->waitFor(Msg::resolutionAck);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->payload, SharingEngine::resAckPayload(1920, 1080));
    v->send(Msg::requestFull);
    auto full = v->waitFor(Msg::frame);
    ASSERT_TRUE(full);
    EXPECT_EQ(header(full->payload).w, 1920);
    ASSERT_EQ(engine->viewerSnapshot().size(), 1u);
    EXPECT_EQ(engine->viewerSnapshot()[0]->quality, 10);

    test::pumpUntil([] { return false; }, 300ms);
    EXPECT_EQ(w.pointer().x, 10);
    for (auto e = w.next(100ms); e; e = w.next(100ms))
        EXPECT_NE(e->type, KeyPress) << "a key reached the screen in view-only mode";
    EXPECT_EQ(test::shellOutput("timeout 5 xclip -selection clipboard -o 2>/dev/null"), "yerel metin");
    EXPECT_FALSE(std::filesystem::exists(std::string(std::getenv("HOME")) + "/Downloads/Morvask-Alinan/dosya.txt"));
    EXPECT_TRUE(statusSeen("UZAKTAN BAĞLANTI AKTİF: 127.0.0.1  (sadece izleme)"));
}

// What the viewer receives of one type within `limit`, while the loop runs
// (the clipboard poll and the clipboard writes need it).
std::vector<std::string> receivedOf(TestViewer& v, std::uint8_t type, std::chrono::milliseconds limit) {
    std::vector<std::string> got;
    test::pumpUntil(
        [&] {
            while (auto r = v.waitFor(type, 5ms)) got.push_back(toString(r->payload));
            return false;
        },
        limit);
    return got;
}

// A shell command run while the loop keeps serving the clipboard (xclip
// asks this process for the selection it owns).
std::string shellServing(const std::string& cmd) {
    auto out = std::async(std::launch::async, [cmd] { return test::shellOutput(cmd); });
    test::pumpUntil([&] { return out.wait_for(0s) == std::future_status::ready; }, 20s);
    return out.get();
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Text and a file set that viewer A puts on the host's clipboard reach the
// clipboard and never viewer B; what is copied on the host goes to both.
TEST_F(SharingTest, OneViewersClipboardNeverReachesAnother) {
    test::shellOutput("printf 'başlangıç' | timeout 5 xclip -selection clipboard -i >/dev/null 2>&1");
    start();
    QTimer poll;  // the program's clipboard poll, faster
    QObject::connect(&poll, &QTimer::timeout, [weak = std::weak_ptr<SharingState>(state)] { clipboardTick(weak); });
    poll.start(50);
    auto a = admitted();
    auto b = admitted();
    ASSERT_TRUE(test::pumpUntil([&] { return engine->viewerCount() == 2; }, 10s));
    // Both get what the host held when they came.
    EXPECT_TRUE(contains(receivedOf(*b, Msg::clip, 1500ms), "başlangıç"));

    a->send(Msg::clip, toBytes("A'nın gizli metni"));
    ASSERT_TRUE(test::pumpUntil(
        [&] { return shellServing("timeout 5 xclip -selection clipboard -o 2>/dev/null") == "A'nın gizli metni"; },
        10s))
        << "A's text on the host's clipboard";
    const auto toB = receivedOf(*b, Msg::clip, 1500ms);
    EXPECT_FALSE(contains(toB, "A'nın gizli metni")) << "A's text reached B";

    a->send(Msg::clipFilesBegin, ByteWriter().i32(1).string("a-dosyasi.txt").i64(3).data);
    a->send(Msg::clipFilesChunk, toBytes("abc"));
    a->send(Msg::clipFilesEnd);
    ASSERT_TRUE(test::pumpUntil(
        [&] {
            return shellServing("timeout 5 xclip -selection clipboard -o -t text/uri-list 2>/dev/null")
                       .find("a-dosyasi.txt") != std::string::npos;
        },
        10s))
        << "A's files on the host's clipboard";
    EXPECT_TRUE(receivedOf(*b, Msg::clipFilesBegin, 1500ms).empty()) << "A's file set reached B";
    EXPECT_TRUE(receivedOf(*a, Msg::clipFilesBegin, 10ms).empty()) << "A's own set came back";

    // The person at the host copies: both viewers get it.
    shellServing("printf 'ev sahibinden' | timeout 5 xclip -selection clipboard -i >/dev/null 2>&1");
    std::vector<std::string> toA, toB2;
    EXPECT_TRUE(test::pumpUntil(
        [&] {
            while (auto r = a->waitFor(Msg::clip, 5ms)) toA.push_back(toString(r->payload));
            while (auto r = b->waitFor(Msg::clip, 5ms)) toB2.push_back(toString(r->payload));
            return contains(toA, "ev sahibinden") && contains(toB2, "ev sahibinden");
        },
        10s))
        << "the host's copy reaches both viewers";
    EXPECT_FALSE(contains(toB2, "A'nın gizli metni"));

    // A viewer that comes later does not get A's text either.
    a->send(Msg::clip, toBytes("A'nın ikinci metni"));
    ASSERT_TRUE(test::pumpUntil(
        [&] { return shellServing("timeout 5 xclip -selection clipboard -o 2>/dev/null") == "A'nın ikinci metni"; },
        10s));
    auto c = admitted();
    EXPECT_FALSE(contains(receivedOf(*c, Msg::clip, 1500ms), "A'nın ikinci metni")) << "A's text reached a later viewer";
}

TEST_F(SharingTest, QualityRequestsAreClamped) {
    start();
    auto v = admitted();
    ASSERT_TRUE(test::pumpUntil([&] { return engine->viewerCount() == 1; }));
    const std::pair<int, int> cases[] = {{5, 10}, {200, 95}, {60, 60}, {10, 10}, {95, 95}};
    for (auto [asked, stored] : cases) {
        v->send(Msg::quality, Bytes{static_cast<std::uint8_t>(asked)});
        v->send(Msg::resolution);  // a reply proves the quality message before it was handled
        ASSERT_TRUE(v->waitFor(Msg::resolutionAck));
        EXPECT_EQ(engine->viewerSnapshot()[0]->quality, stored) << asked;
    }
}

TEST_F(SharingTest, ByeFromTheViewerEndsItsSession) {
    start();
    auto v = admitted();
    ASSERT_TRUE(statusSeen("UZAKTAN BAĞLANTI AKTİF: 127.0.0.1"));
    v->send(Msg::bye);
    EXPECT_TRUE(v->waitEnded());
    EXPECT_TRUE(statusSeen("Paylaşım açık, bağlantı bekleniyor."));
    EXPECT_EQ(ui->title(), "Morvask");
    EXPECT_FALSE(ui->kickEnabled());
    EXPECT_TRUE(engine->broadcast().waitEnd(10s));
}

TEST_F(SharingTest, KickEndsEverySessionWithBye) {
    start();
    auto a = admitted();
    auto b = admitted();
    ASSERT_TRUE(test::pumpUntil([&] { return engine->viewerCount() == 2; }));
    EXPECT_TRUE(statusSeen("2 izleyici bağlı  — son: 127.0.0.1"));
    engine->kickHost();
    EXPECT_TRUE(a->waitFor(Msg::bye));
    EXPECT_TRUE(b->waitFor(Msg::bye));
    EXPECT_TRUE(statusSeen("2 bağlantı kesildi."));
    EXPECT_TRUE(statusSeen("Paylaşım açık, bağlantı bekleniyor."));
    EXPECT_TRUE(state->sharing);
}

TEST_F(SharingTest, StopEndsSessionsClosesTheDoorAndCanStartAgainAtOnce) {
    start();
    auto v = admitted();
    ASSERT_TRUE(test::pumpUntil([&] { return engine->viewerCount() == 1; }));
    engine->stopShare();
    EXPECT_TRUE(v->waitFor(Msg::bye));
    EXPECT_FALSE(state->sharing);
    EXPECT_EQ(ui->lastStatus(), "Paylaşım kapalı.");
    EXPECT_FALSE(ui->shareButton());
    EXPECT_THROW(Sock::connect("127.0.0.1", options.port, 2), ConnectionError);

    engine->toggleShare();
    EXPECT_TRUE(state->sharing);
    EXPECT_EQ(ui->lastStatus(), "Paylaşım açık. ID: 123 456 789");
    auto again = admitted();
    EXPECT_TRUE(again->waitFor(Msg::frame));
}

TEST_F(SharingTest, ViewerThatVanishesIsRemovedAndTheBroadcastStops) {
    start();
    auto v = admitted();
    ASSERT_TRUE(v->waitFor(Msg::frame));
    v->close();  // dropped without bye
    EXPECT_TRUE(test::pumpUntil([&] { return engine->viewerCount() == 0; }, 20s));
    EXPECT_TRUE(engine->broadcast().waitEnd(10s));
    EXPECT_TRUE(statusSeen("Paylaşım açık, bağlantı bekleniyor."));
}

TEST_F(SharingTest, SendFileWithoutViewersSaysThereIsNone) {
    start();
    engine->sendFileHost();
    ASSERT_EQ(ui->alerts().size(), 1u);
    EXPECT_EQ(ui->alerts()[0], "Aktif bağlantı yok.|");
}

TEST_F(SharingTest, ViewerThroughTheRelayIsServedLikeADirectOne) {
    test::RelayProcess relay;
    ::setenv("MORVASK_RELAY", ("127.0.0.1:" + std::to_string(relay.port())).c_str(), 1);
    options.relaySlots = true;
    start();
    ASSERT_TRUE(relay.waitFor("123456789", 6));
    ui->answer(true);
    auto v = TestViewer::viaRelay(relay.port(), "123 456 789");
    EXPECT_EQ(v->login(kOneTime), Outcome::accepted);
    ASSERT_EQ(ui->questions().size(), 1u);
    EXPECT_EQ(ui->questions()[0].rfind("Bağlantı isteği|relay üzerinden adresinden gelen bağlantı", 0), 0u);
    EXPECT_TRUE(v->waitFor(Msg::frame));
    ASSERT_TRUE(test::pumpUntil([&] { return engine->viewerCount() == 1; }));
    EXPECT_TRUE(engine->viewerSnapshot()[0]->viaRelay);
    engine->stopShare();
    EXPECT_TRUE(v->waitFor(Msg::bye));
    EXPECT_TRUE(test::pumpUntil([&] { return engine->relaySlots().running() == 0; }, 10s));
    ::unsetenv("MORVASK_RELAY");
}

TEST_F(SharingTest, DisplayWithoutXtestIsReportedWhenSharingStarts) {
    test::Xvfb server("800x600", {"-extension", "XTEST"});
    test::ScopedDisplay use(server.display());
    start();
    EXPECT_EQ(ui->lastStatus(), std::string("Paylaşım açık. ID: 123 456 789") + kNoInputSuffix);
}

// Everything sharing started ends after stopShare: sessions (each viewer gets
// its bye), a connection still in its handshake, the door of intake, the
// relay slots and the broadcast, each joined by the service that owns it.
TEST_F(SharingTest, StopShareEndsEveryThreadItStarted) {
    test::RelayProcess relay;
    ::setenv("MORVASK_RELAY", ("127.0.0.1:" + std::to_string(relay.port())).c_str(), 1);
    options.relaySlots = true;
    unattended = true;
    start();
    ASSERT_TRUE(relay.waitFor("123456789", 6));
    auto a = TestViewer::direct(options.port);
    auto b = TestViewer::direct(options.port);
    ASSERT_EQ(a->login(kUnattended), Outcome::accepted);
    ASSERT_EQ(b->login(kUnattended), Outcome::accepted);
    ASSERT_TRUE(a->waitFor(Msg::frame));
    ASSERT_TRUE(b->waitFor(Msg::frame));
    auto silent = Sock::connect("127.0.0.1", options.port, 5);  // never starts its handshake
    ASSERT_TRUE(test::pumpUntil([&] { return engine->pendingHandshakes() == 1; }, 10s));
    // The door, the slots, the sessions and the broadcast; the silent
    // connection waits at the door without a thread of its own.
    EXPECT_GE(engine->running(), 1u + 6u + 2u + 1u);

    const auto stopAt = std::chrono::steady_clock::now();
    engine->stopShare();
    engine->close();
    threads.close();
    EXPECT_TRUE(engine->waitAll(5s)) << engine->running() << " threads of the engine left";
    EXPECT_TRUE(threads.waitAll(5s)) << threads.running() << " threads left";
    std::printf("all threads of sharing ended %lld ms after stopShare began\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - stopAt)
                                           .count()));
    EXPECT_TRUE(a->waitFor(Msg::bye, 1s));
    EXPECT_TRUE(b->waitFor(Msg::bye, 1s));
    EXPECT_THROW(Sock::connect("127.0.0.1", options.port, 2), ConnectionError);
    EXPECT_EQ(engine->relaySlots().running(), 0u);
    EXPECT_EQ(engine->broadcast().running(), 0u);
    ::unsetenv("MORVASK_RELAY");
}

// The X server going away under a session: the viewer is sent away, sharing
// stops, the status line says why and the program is told, once.
TEST_F(SharingTest, XServerGoingAwayStopsSharingAndSaysSo) {
    test::Xvfb server("800x600");
    test::ScopedDisplay use(server.display());
    unattended = true;
    start();
    auto v = TestViewer::direct(options.port);
    ASSERT_EQ(v->login(kUnattended), Outcome::accepted);
    ASSERT_TRUE(v->waitFor(Msg::frame));

    server.stop();

    EXPECT_TRUE(v->waitFor(Msg::bye));
    EXPECT_TRUE(statusSeen(kDisplayLost));
    EXPECT_FALSE(state->sharing);
    EXPECT_FALSE(ui->shareButton());
    EXPECT_THROW(Sock::connect("127.0.0.1", options.port, 2), ConnectionError);
    test::pumpUntil([] { return false; }, 300ms);
    EXPECT_EQ(ui->displayLostCalls(), 1);
    EXPECT_EQ(ui->lastStatus(), kDisplayLost);
}

class DirectPortTest : public SharingTest {};

TEST_F(DirectPortTest, TakenPortShowsTheMessageAndSharingStaysOff) {
    options.port = kPort;
    Listener squatter;
    const bool ours = squatter.start(kPort);  // if another program holds 7770 already, it is taken all the same
    dispatch = makeQtDispatch();
    engine = SharingEngine::create(state, ui, dispatch, nullptr, options);
    engine->toggleShare();
    EXPECT_FALSE(state->sharing);
    ASSERT_EQ(ui->alerts().size(), 1u);
    EXPECT_EQ(ui->alerts()[0], "Port açılamadı|7770 portu başka bir program tarafından kullanılıyor olabilir.");
    EXPECT_FALSE(ui->shareButton());
    if (ours) {
        squatter.stop();
        engine->toggleShare();
        EXPECT_TRUE(state->sharing);
    }
}

}  // namespace
