// Connecting to a remote computer, against the real sharing engine on an X
// server of its own, the real morvask-relay, and scripted hosts where a test
// needs a host that behaves in one particular way.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTemporaryDir>
#include <QWidget>
#include <cstdlib>

#include "core/messages.h"
#include "core/msg.h"
#include "core/thread_owner.h"
#include "host/broadcast.h"
#include "host/sharing_engine.h"
#include "platform/dispatch.h"
#include "session/clip_sets.h"
#include "tests/support/fake_relay.h"
#include "tests/support/loopback.h"
#include "tests/support/modal_script.h"
#include "tests/support/relay_process.h"
#include "tests/support/scripted_host_ui.h"
#include "tests/viewer/frames.h"
#include "tests/viewer/old_hosts.h"
#include "tests/viewer/recording_connect_ui.h"
#include "tests/viewer/scripted_host.h"
#include "tests/viewer/widgets_env.h"
#include "viewer/connect.h"
#include "viewer/connect_attempts.h"
#include "viewer/handshake_pins.h"
#include "viewer/viewer_controller.h"
#include "viewer/viewer_registry.h"
// Last: Xlib's macros.
#include "tests/support/xdraw.h"

using namespace morvask;
using namespace std::chrono_literals;
using test::RecordingConnectUi;
using test::ScriptedHost;

namespace {

auto* const env = ::testing::AddGlobalTestEnvironment(new test::WidgetsEnv);

constexpr const char* kPw = "111111";

// A pin file of its own for every attempt, unless a test shares one.
std::string freshPinFile() {
    static QTemporaryDir dir;
    static int n = 0;
    return dir.path().toStdString() + "/pins-" + std::to_string(++n);
}

// Every test owns the threads its attempts start (joined when it ends) and
// the registry of the viewer windows they open.
class Connect : public ::testing::Test {
protected:
    void TearDown() override {
        viewers.closeAll();
        test::pumpUntil([&] { return viewers.size() == 0; }, 10s);
    }
    ConnectSettings settings(const std::string& relay = "127.0.0.1:1") {
        ConnectSettings s;
        s.threads = &threads;
        s.attempts = &attempts;
        s.viewers = &viewers;
        s.clipSets = &clipSets;
        s.dispatch = makeQtDispatch();
        s.relayAddress = relay;
        s.pinFile = freshPinFile();
        return s;
    }
    // Starts an attempt and waits until it has failed (the button is enabled
    // again) or a viewer window is open.
    void attempt(const std::shared_ptr<RecordingConnectUi>& ui, const ConnectRequest& r, ConnectSettings s,
                 std::chrono::milliseconds limit = 30s) {
        connectClicked(r, ui, std::move(s));
        test::pumpUntil([&] { return (ui->enabledChanges() >= 2 && ui->enabled()) || viewers.size() > 0; },
                        limit);
    }

    void expectFailure(RecordingConnectUi& ui, const std::string& text, const std::string& what) {
        ASSERT_FALSE(ui.statuses().empty()) << what;
        EXPECT_EQ(ui.statuses().front(), "Bağlanıyor...") << what;
        EXPECT_EQ(ui.lastStatus(), "Hata: " + text) << what;
        EXPECT_EQ(ui.alerts(), std::vector<std::string>{"Bağlantı kurulamadı|" + text}) << what;
        EXPECT_TRUE(ui.enabled()) << what;
        EXPECT_EQ(ui.enabledChanges(), 2) << what << ": disabled once, enabled once";
        EXPECT_EQ(viewers.size(), 0u) << what;
    }

    ClipSets clipSets;
    ViewerRegistry viewers;
    ConnectAttempts attempts;
    ThreadOwner threads;  // after what its threads use: joins them first
};

TEST_F(Connect, AnEmptyTargetOrPasswordStartsNothing) {
    struct Case {
        const char* what;
        ConnectRequest r;
    } cases[] = {
        {"empty target", {"", kPw, false}},
        {"spaces and tabs as target", {" \t  ", kPw, false}},
        {"empty password", {"127.0.0.1", "", false}},
        {"empty target through the relay", {"", kPw, true}},
    };
    for (const auto& c : cases) {
        auto ui = std::make_shared<RecordingConnectUi>();
        const auto before = threads.running();
        connectClicked(c.r, ui, settings());
        EXPECT_EQ(ui->alerts(), std::vector<std::string>{"Hedef ve şifre gerekli.|"}) << c.what;
        EXPECT_TRUE(ui->statuses().empty()) << c.what;
        EXPECT_EQ(ui->enabledChanges(), 0) << c.what;
        EXPECT_EQ(threads.running(), before) << c.what;
    }
}

TEST_F(Connect, ARelayThatStaysSilentEndsTheAttempt) {
    test::FakeRelay silent;  // listens, never answers
    auto ui = std::make_shared<RecordingConnectUi>();
    attempt(ui, {"123 456 789", kPw, true}, settings(silent.address()), 40s);
    expectFailure(*ui, "Bağlantı kapandı.", "silent relay");
}

TEST_F(Connect, AHostThatNeverAnswersTheQuestion) {
    ScriptedHost host(kPw, ScriptedHost::Answer::silent);
    auto ui = std::make_shared<RecordingConnectUi>();
    auto s = settings();
    s.approvalWait = 2s;  // the program waits 90 s
    attempt(ui, {"127.0.0.1:" + std::to_string(host.port()), kPw, false}, s);
    expectFailure(*ui, "Şifre yanlış veya karşı taraf bağlantıyı kapattı.", "no answer");
}

TEST_F(Connect, QuittingEndsAnAttemptWaitingForTheQuestionAndLaterOnes) {
    ScriptedHost host(kPw, ScriptedHost::Answer::silent);
    ScriptedHost later(kPw, ScriptedHost::Answer::accept);
    auto s = settings();
    s.approvalWait = 300s;  // longer than the test may run
    auto ui = std::make_shared<RecordingConnectUi>();
    connectClicked({"127.0.0.1:" + std::to_string(host.port()), kPw, false}, ui, s);
    ASSERT_TRUE(host.waitAsked());
    attempts.abort();
    EXPECT_TRUE(test::pumpUntil([&] { return ui->enabledChanges() >= 2 && ui->enabled(); }, 30s))
        << "the attempt still waits for the answer";
    expectFailure(*ui, "Şifre yanlış veya karşı taraf bağlantıyı kapattı.", "aborted while asking");

    // One started after the abort ends as soon as it has its socket.
    auto ui2 = std::make_shared<RecordingConnectUi>();
    attempt(ui2, {"127.0.0.1:" + std::to_string(later.port()), kPw, false}, s);
    EXPECT_TRUE(ui2->enabled());
    EXPECT_EQ(viewers.size(), 0u);
    EXPECT_TRUE(threads.waitAll(30s));
}

TEST_F(Connect, AfterApprovalQuality55IsTheFirstMessageAndTheSessionEndsCleanly) {
    ScriptedHost host(kPw, ScriptedHost::Answer::accept);
    auto ui = std::make_shared<RecordingConnectUi>();
    const std::string target = "127.0.0.1:" + std::to_string(host.port());
    // Something for the window's first clipboard poll to send: it must
    // come after the quality.
    QGuiApplication::clipboard()->setText("panodaki metin");
    attempt(ui, {"  " + target + "\t", kPw, false}, settings());
    ASSERT_EQ(viewers.size(), 1u);
    auto first = host.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->type, Msg::quality);
    EXPECT_EQ(first->payload, Bytes{55});
    // The window polls the clipboard on this thread's timer: keep the loop
    // running while waiting for it.
    std::optional<SecureChannel::Record> clip;
    EXPECT_TRUE(test::pumpUntil(
        [&] {
            clip = host.nextOf(Msg::clip, std::chrono::milliseconds(10));
            return clip.has_value();
        },
        10s));
    ASSERT_TRUE(clip);
    EXPECT_EQ(toString(clip->payload), "panodaki metin");
    EXPECT_TRUE(test::pumpUntil([&] { return ui->sawStatus("Bağlandı: " + target); }, 10s));
    // The note of that sending reaches the status line through this
    // thread's loop; it comes before the end's line below.
    EXPECT_TRUE(test::pumpUntil([&] { return ui->sawStatus("Pano gönderildi (14 karakter)"); }, 10s));
    auto v = viewers.list().front();
    EXPECT_EQ(v->window()->windowTitle().toStdString(), "Morvask - " + target);
    EXPECT_TRUE(v->window()->isVisible());
    EXPECT_FALSE(ui->enabled());
    v.reset();

    // The host ends the session: the window closes and the button comes back.
    host.send(Msg::bye, {});
    EXPECT_TRUE(test::pumpUntil([&] { return ui->enabled() && viewers.size() == 0; }, 10s));
    EXPECT_EQ(ui->lastStatus(), "Bağlantı kapandı.");
    EXPECT_TRUE(ui->alerts().empty());
}

// The question about the first handshake version as the user sees it.
struct OldQuestionSeen {
    bool seen = false;
    QString title, text, defaultButton, escapeButton;
};

// A script step that finds the question, notes how it looks and answers it
// with `answer`: a button's text, or "Escape" for the key.
test::ModalScript::Step answerOldQuestion(OldQuestionSeen& seen, QString answer,
                                          std::function<bool()> before = {}) {
    return [&seen, answer, before](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box || box->objectName() != "oldHandshakeBox") return false;
        if (!seen.seen) {
            seen.seen = true;
            seen.title = box->text();
            seen.text = box->informativeText();
            seen.defaultButton = box->defaultButton() ? box->defaultButton()->text() : QString();
            seen.escapeButton = box->escapeButton() ? box->escapeButton()->text() : QString();
        }
        if (before && !before()) return false;  // keep it open a little longer
        if (answer == "Escape") {
            QTest::keyClick(box, Qt::Key_Escape);
            return true;
        }
        return test::ModalScript::click(w, answer);
    };
}

void expectOldQuestion(const OldQuestionSeen& seen, const std::string& shown) {
    ASSERT_TRUE(seen.seen) << "the question about the first handshake version";
    EXPECT_EQ(seen.title.toStdString(), "Eski el sıkışma sürümü");
    EXPECT_EQ(seen.text.toStdString(),
              shown + " yalnızca güvenli el sıkışmanın eski sürümünü (VUR1) öneriyor.\n\n"
                      "Eski sürümle yapılan bir bağlantı kaydedilir ya da araya giren biri tarafından ele "
                      "geçirilirse, şifre çevrimdışı tahmin edilebilir. Karşı tarafta programın eski bir sürümü "
                      "çalışıyorsa bu beklenen bir durumdur; çalışmıyorsa araya biri girmiş olabilir.\n\n"
                      "Yine de eski sürümle bağlanılsın mı? \"Bağlan\" seçilirse bu hedef için bir daha "
                      "sorulmaz.");
    EXPECT_EQ(seen.defaultButton.toStdString(), "Vazgeç");
    EXPECT_EQ(seen.escapeButton.toStdString(), "Vazgeç");
}

void expectDeclined(RecordingConnectUi& ui, const ViewerRegistry& viewers) {
    EXPECT_EQ(ui.lastStatus(), "Bağlanılmadı: şifre eski el sıkışmayla (VUR1) gönderilmedi.");
    EXPECT_TRUE(ui.alerts().empty()) << "the user chose; no message box follows";
    EXPECT_TRUE(ui.enabled());
    EXPECT_EQ(ui.enabledChanges(), 2);
    EXPECT_EQ(viewers.size(), 0u);
}

// A host that offers only VUR1 gets no byte after its hello while the user
// is asked; "Vazgeç" (or Escape) ends the attempt with nothing sent.
TEST_F(Connect, NothingFollowsAnOldHelloUntilTheUserAnswers) {
    for (const char* answer : {"Vazgeç", "Escape"}) {
        test::HelloOnlyHost host;
        auto ui = std::make_shared<RecordingConnectUi>();
        ui->askOn = makeQtDispatch();
        const std::string target = "127.0.0.1:" + std::to_string(host.port());
        OldQuestionSeen seen;
        // The question stays open for half a second of the viewer's own
        // time before it is answered: nothing may reach the host meanwhile.
        std::optional<std::chrono::steady_clock::time_point> openedAt;
        std::size_t whileOpen = 1;
        test::ModalScript script;
        script.then(answerOldQuestion(seen, answer, [&] {
            if (!openedAt) openedAt = std::chrono::steady_clock::now();
            if (std::chrono::steady_clock::now() - *openedAt < 500ms) return false;
            whileOpen = host.received();
            return true;
        }));
        attempt(ui, {target, kPw, false}, settings());
        EXPECT_TRUE(script.done()) << answer;
        expectOldQuestion(seen, target);
        EXPECT_TRUE(host.helloSent());
        EXPECT_EQ(whileOpen, 0u) << answer << ": bytes sent while the question was open";
        expectDeclined(*ui, viewers);
        EXPECT_TRUE(test::pumpUntil([&] { return host.ended(); }, 10s)) << answer << ": the connection is closed";
        EXPECT_EQ(host.received(), 0u) << answer << ": bytes sent after the hello";
        EXPECT_EQ(ui->questions(), std::vector<std::string>{target});
    }
}

// "Bağlan" goes on over VUR1 and is remembered for the target, under any
// spelling of it; a target that once spoke SPAKE2 and now offers only VUR1
// is refused without a question and without a proof.
TEST_F(Connect, BaglanIsRememberedAndAPinnedTargetIsRefusedWithoutAQuestion) {
    const std::string pins = freshPinFile();
    int oldPort = 0;
    {
        ScriptedHost old(kPw, ScriptedHost::Answer::accept, false);
        oldPort = old.port();
        const std::string target = "127.0.0.1:" + std::to_string(old.port());
        auto ui = std::make_shared<RecordingConnectUi>();
        ui->askOn = makeQtDispatch();
        auto s = settings();
        s.pinFile = pins;
        OldQuestionSeen seen;
        test::ModalScript script;
        script.then(answerOldQuestion(seen, "Bağlan"));
        attempt(ui, {target, kPw, false}, s);
        expectOldQuestion(seen, target);
        ASSERT_EQ(viewers.size(), 1u) << ui->lastStatus();
        EXPECT_EQ(viewers.list().front()->handshakeLine(), "El sıkışma: VUR1 (eski sürüm)");
        old.send(Msg::bye, {});
        EXPECT_TRUE(test::pumpUntil([&] { return ui->enabled() && viewers.size() == 0; }, 10s));
        EXPECT_TRUE(HandshakePins(pins).oldAllowed(HandshakePins::keyFor(target, false)));
    }
    {
        // Asked once: the next attempt to the same computer goes on without
        // a question.
        ScriptedHost old(kPw, ScriptedHost::Answer::accept, false, oldPort);
        auto ui = std::make_shared<RecordingConnectUi>();  // a question would be refused unseen
        auto s = settings();
        s.pinFile = pins;
        attempt(ui, {"127.0.0.1:" + std::to_string(oldPort), kPw, false}, s);
        EXPECT_TRUE(ui->questions().empty());
        ASSERT_EQ(viewers.size(), 1u) << ui->lastStatus();
        old.send(Msg::bye, {});
        EXPECT_TRUE(test::pumpUntil([&] { return ui->enabled() && viewers.size() == 0; }, 10s));
    }

    int port = 0;
    {
        ScriptedHost v2(kPw, ScriptedHost::Answer::accept);
        port = v2.port();
        auto ui = std::make_shared<RecordingConnectUi>();
        auto s = settings();
        s.pinFile = pins;
        attempt(ui, {"127.0.0.1:" + std::to_string(port), kPw, false}, s);
        ASSERT_EQ(viewers.size(), 1u);
        EXPECT_EQ(viewers.list().front()->handshakeLine(), "El sıkışma: SPAKE2 (v2)");
        v2.send(Msg::bye, {});
        EXPECT_TRUE(test::pumpUntil([&] { return ui->enabled() && viewers.size() == 0; }, 10s));
        EXPECT_TRUE(ui->questions().empty());
    }
    ScriptedHost old(kPw, ScriptedHost::Answer::accept, false, port);
    auto ui = std::make_shared<RecordingConnectUi>();
    ui->askOn = makeQtDispatch();
    auto s = settings();
    s.pinFile = pins;
    // Written as "127.0.0.1" with the default port it would be another
    // target; with its port it is the one that spoke SPAKE2.
    attempt(ui, {"127.0.0.1:" + std::to_string(port), kPw, false}, s);
    expectFailure(*ui, connect_text::kDowngrade, "pinned");
    EXPECT_TRUE(ui->questions().empty()) << "a pinned target is refused without a question";
    // The host got no proof: its handshake ended with the connection.
    EXPECT_TRUE(test::pumpUntil([&] { return old.ended(); }, 10s));
    EXPECT_FALSE(old.next(100ms));
}

// An older host gives up on a viewer that stays silent (15 seconds): when it
// did while the user was asked, "Bağlan" connects once more and the answer
// holds for that connection too.
TEST_F(Connect, BaglanAfterTheHostGaveUpConnectsAgainWithoutAskingTwice) {
    test::OldHostThatGivesUp host(kPw);
    auto ui = std::make_shared<RecordingConnectUi>();
    ui->askOn = makeQtDispatch();
    OldQuestionSeen seen;
    bool gaveUp = false;
    test::ModalScript script;
    script.then(answerOldQuestion(seen, "Bağlan", [&] {
        if (!gaveUp) {
            host.giveUp();
            gaveUp = true;
            return false;  // answered at the next look, once the close has arrived
        }
        return true;
    }));
    attempt(ui, {"127.0.0.1:" + std::to_string(host.port()), kPw, false}, settings());
    EXPECT_TRUE(script.done());
    ASSERT_EQ(viewers.size(), 1u) << ui->lastStatus();
    EXPECT_TRUE(host.secondAdmitted());
    EXPECT_EQ(ui->questions().size(), 1u);
    EXPECT_EQ(viewers.list().front()->handshakeLine(), "El sıkışma: VUR1 (eski sürüm)");
    viewers.closeAll();
    EXPECT_TRUE(test::pumpUntil([&] { return ui->enabled() && viewers.size() == 0; }, 10s));
}

// One computer under two spellings is one entry.
TEST_F(Connect, TargetsAreRememberedInOneCanonicalForm) {
    struct Case {
        const char* a;
        const char* b;
        bool viaRelay;
        bool same;
    } cases[] = {
        {"123 456 789", "123456789", true, true},
        {"Host.Example", "host.example:7770", false, true},
        {"10.0.0.5", "10.0.0.5:7770", false, true},
        {"10.0.0.5:7771", "10.0.0.5", false, false},
        {"123456789", "123 456 780", true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HandshakePins::keyFor(c.a, c.viaRelay) == HandshakePins::keyFor(c.b, c.viaRelay), c.same)
            << c.a << " / " << c.b;
    const std::string file = freshPinFile();
    HandshakePins(file).allowOld(HandshakePins::keyFor("Host.Example", false));
    EXPECT_TRUE(HandshakePins(file).oldAllowed(HandshakePins::keyFor("host.example:7770", false)));
    EXPECT_FALSE(HandshakePins(file).pinned(HandshakePins::keyFor("host.example:7770", false)));
}

// The real sharing engine on a screen of its own.
class ConnectEngine : public Connect {
protected:
    void SetUp() override {
        relay = std::make_unique<test::RelayProcess>();
        ::setenv("MORVASK_RELAY", ("127.0.0.1:" + std::to_string(relay->port())).c_str(), 1);
        state->relayId.set("123456789");
        state->oneTimePassword.set(kPw);
        options.port = test::freePort();
        options.unattendedEnabled = [] { return false; };
        // A failed attempt's connection is closed at once instead of after its delay.
        options.penalty = [](std::shared_ptr<Sock> s, std::chrono::seconds) { s->close(); };
        options.threads = &threads;
        engine = SharingEngine::create(state, hostUi, makeQtDispatch(), nullptr, options);
        engine->toggleShare();
        ASSERT_TRUE(state->sharing);
        ASSERT_TRUE(relay->waitFor("123456789", 6));
    }
    void TearDown() override {
        viewers.closeAll();
        test::pumpUntil([&] { return viewers.size() == 0; }, 10s);
        engine->stopShare();
        test::pumpUntil([&] { return engine->viewerCount() == 0; }, 10s);
        EXPECT_TRUE(engine->broadcast().waitEnd(10s));
        test::pumpUntil([&] { return engine->relaySlots().running() == 0; }, 10s);
        test::pumpUntil([] { return false; }, 100ms);
        ::unsetenv("MORVASK_RELAY");
    }
    std::string direct() const { return "127.0.0.1:" + std::to_string(options.port); }
    std::string relayAddress() const { return "127.0.0.1:" + std::to_string(relay->port()); }

    test::Xvfb hostScreen{"1280x720"};
    test::ScopedDisplay onHostScreen{hostScreen.display()};
    std::unique_ptr<test::RelayProcess> relay;
    std::shared_ptr<test::ScriptedHostUi> hostUi = std::make_shared<test::ScriptedHostUi>();
    std::shared_ptr<SharingState> state = std::make_shared<SharingState>();
    SharingOptions options;
    std::shared_ptr<SharingEngine> engine;
};

TEST_F(ConnectEngine, EveryFailureReachesTheUserAsStated) {
    const int closedPort = test::freePort();
    struct Case {
        const char* what;
        ConnectRequest r;
        std::string text;
    } cases[] = {
        {"name that does not resolve", {"yok-boyle-bir-ad.invalid", kPw, false},
         "Adres çözülemedi: yok-boyle-bir-ad.invalid"},
        {"port where nobody listens", {"127.0.0.1:" + std::to_string(closedPort), kPw, false},
         "Bağlantı kurulamadı: 127.0.0.1:" + std::to_string(closedPort)},
        {"wrong password", {direct(), "000000", false}, "Şifre yanlış veya karşı taraf bağlantıyı kapattı."},
        {"the host's user refuses", {direct(), kPw, false}, "Karşı taraf bağlantıyı reddetti."},
        {"wrong password through the relay", {"123 456 789", "000000", true},
         "Şifre yanlış veya karşı taraf bağlantıyı kapattı."},
        {"refused through the relay", {"123456789", kPw, true}, "Karşı taraf bağlantıyı reddetti."},
        {"an ID that is not online", {"987 654 321", kPw, true}, "Bu ID şu an çevrimiçi değil."},
    };
    // The host's user is never asked to approve here: without a queued
    // answer the scripted question is refused.
    for (const auto& c : cases) {
        auto ui = std::make_shared<RecordingConnectUi>();
        attempt(ui, c.r, settings(relayAddress()));
        expectFailure(*ui, c.text, c.what);
    }
}

// Solid blocks, so that JPEG at quality 55 keeps their colours.
struct Block {
    int x, y, w, h;
    std::uint32_t rgb;
};

bool canvasShows(const ViewerController& v, const std::vector<Block>& blocks) {
    const RemoteCanvas& c = v.canvas();
    if (c.width() != 1280 || c.height() != 720) return false;
    for (const auto& b : blocks)
        for (auto [px, py] : {std::pair{b.x + 8, b.y + 8}, {b.x + b.w / 2, b.y + b.h / 2}, {b.x + b.w - 9, b.y + b.h - 9}})
            if (!test::near(c.pixel(px, py), b.rgb, 24)) return false;
    return true;
}

TEST_F(ConnectEngine, TheCanvasMatchesTheHostScreenDirectAndThroughTheRelay) {
    struct Way {
        const char* what;
        ConnectRequest r;
        std::string shown;
    } ways[] = {
        {"direct", {direct(), kPw, false}, direct()},
        {"through the relay", {"123456789", kPw, true}, "123 456 789"},
    };
    test::XDraw draw(hostScreen.display().c_str());
    for (const auto& w : ways) {
        const std::vector<Block> first = {
            {0, 0, 640, 360, 0xd02020}, {640, 0, 640, 360, 0x20b040}, {0, 360, 640, 360, 0x2040d0}, {640, 360, 640, 360, 0xf0f0f0}};
        for (const auto& b : first) draw.fill(b.x, b.y, b.w, b.h, b.rgb);
        hostUi->answer(true);
        auto ui = std::make_shared<RecordingConnectUi>();
        attempt(ui, w.r, settings(relayAddress()));
        ASSERT_EQ(viewers.size(), 1u) << w.what << ": " << ui->lastStatus();
        auto v = viewers.list().front();
        EXPECT_EQ(v->window()->windowTitle().toStdString(), "Morvask - " + w.shown) << w.what;
        EXPECT_TRUE(test::pumpUntil([&] { return ui->sawStatus("Bağlandı: " + w.shown); }, 10s)) << w.what;
        EXPECT_TRUE(test::pumpUntil([&] { return canvasShows(*v, first); }, 15s)) << w.what << ": first frame";

        const std::vector<Block> changed = {{200, 100, 256, 192, 0xf0c000}};
        draw.fill(200, 100, 256, 192, 0xf0c000);
        EXPECT_TRUE(test::pumpUntil([&] { return canvasShows(*v, changed); }, 15s)) << w.what << ": after a change";
        EXPECT_TRUE(canvasShows(*v, {first[3]})) << w.what << ": the rest stays";

        // Closing the window ends the session.
        v->closeWindow();
        v.reset();
        EXPECT_TRUE(test::pumpUntil([&] { return ui->enabled() && viewers.size() == 0; }, 10s))
            << w.what;
        EXPECT_EQ(ui->lastStatus(), "Bağlantı kapandı.") << w.what;
        EXPECT_TRUE(test::pumpUntil([&] { return engine->viewerCount() == 0; }, 10s)) << w.what;
    }
}

// A man in the middle strips the announcement between the real viewer and
// the real host: the viewer asks, and without "Bağlan" no proof leaves.
TEST_F(ConnectEngine, AStrippedAnnouncementGetsNoProofWithoutTheUsersConsent) {
    test::StrippingProxy mitm(options.port);
    auto ui = std::make_shared<RecordingConnectUi>();
    ui->askOn = makeQtDispatch();
    const std::string target = "127.0.0.1:" + std::to_string(mitm.port());
    OldQuestionSeen seen;
    test::ModalScript script;
    script.then(answerOldQuestion(seen, "Vazgeç"));
    attempt(ui, {target, kPw, false}, settings(relayAddress()));
    EXPECT_TRUE(script.done());
    expectOldQuestion(seen, target);
    EXPECT_TRUE(mitm.helloPassed());
    expectDeclined(*ui, viewers);
    EXPECT_TRUE(test::pumpUntil([&] { return mitm.viewerEnded(); }, 10s));
    EXPECT_EQ(mitm.fromViewer(), 0u) << "bytes of the viewer that reached the man in the middle";
    EXPECT_TRUE(hostUi->questions().empty()) << "the host's user was never asked";
}

}  // namespace
