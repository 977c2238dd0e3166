// morvask-host: shares this desktop without a window, for machines where
// nobody sits: the X display named by DISPLAY, or on a Wayland session the
// GNOME desktop through Mutter's remote-desktop services. Viewers are admitted only with the unattended
// password from the secret store (or given on standard input); a viewer who
// proves the one-time password is refused, since nobody can approve it.
// Prints the machine ID and the status texts (each change once) to standard
// output. SIGTERM or SIGINT stops sharing (bye to every viewer), waits for
// every thread of sharing to end and exits with status 0. When the X server
// goes away (on Wayland: the compositor, our remote-desktop session or its
// screen stream ends) it stops sharing the same way, says so and exits with
// status 3.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <QtGui/qguiapplication_platform.h>
#include <cstdlib>
#include <iostream>
#include <string>

#include "core/ids.h"
#include "core/store.h"
#include "core/thread_owner.h"
#include "host/clipboard_tick.h"
#include "host/headless/stdout_ui.h"
#include "host/sharing_engine.h"
#include "words/host_words.h"
#include "platform/clipboard.h"
#include "platform/desktop_choice.h"
#include "platform/dispatch.h"
#include "session/clip_sets.h"

using namespace morvask;

namespace {

constexpr int kExitDisplayLost = 3;
// Sessions end as soon as their sockets close and the broadcast within a
// pass; a relay slot in the middle of connecting takes longest (its connect
// is bounded to 8 seconds).
constexpr auto kThreadsEndWithin = std::chrono::seconds(10);

// SIGTERM and SIGINT reach the event loop through this pipe.
int stopPipe[2] = {-1, -1};

void onStopSignal(int) {
    const char c = 1;
    (void)!::write(stopPipe[1], &c, 1);
}

// What ends the program when the X server goes away; set once the engine
// exists. Runs on the user-interface thread and does not return.
std::function<void()> leaveForLostDisplay;

// Whether Qt's own connection to the X server has broken.
bool qtDisplayBroken() {
    auto* app = qGuiApp;
    if (!app) return false;
    auto* x11 = app->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* c = x11 ? x11->connection() : nullptr;
    return c && xcb_connection_has_error(c);
}

// Qt reports a broken X connection with a warning on the user-interface
// thread and then ends the process itself (exit(1), destroying objects under
// running threads). The warning is where the program ends first, its own
// way.
QtMessageHandler qtPreviousHandler = nullptr;

void qtMessages(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    // leaveForLostDisplay is only touched on the user-interface thread.
    if (type != QtDebugMsg && type != QtInfoMsg && qApp && QThread::currentThread() == qApp->thread() &&
        leaveForLostDisplay && qtDisplayBroken())
        leaveForLostDisplay();
    if (qtPreviousHandler) qtPreviousHandler(type, context, message);
}

constexpr const char* kWaylandUnsupported =
    "Bu Wayland masaüstü henüz paylaşılamıyor: Wayland'de yalnızca GNOME (Mutter'ın uzak masaüstü hizmetleri) "
    "destekleniyor.";

constexpr const char* kUsage =
    "Kullanım: morvask-host [--password-stdin] [--view-only] [--port N] [--no-relay]\n"
    "  --password-stdin  katılımsız erişim şifresini standart girdiden okur ve anahtar zincirine kaydeder\n"
    "  --view-only       izleyiciler yalnızca görüntüler: fare, klavye, pano ve dosya alınmaz\n"
    "  --port N          doğrudan bağlantı portu (varsayılan 7770)\n"
    "  --no-relay        relay sunucusuna bağlanmaz, yalnızca doğrudan bağlantı kabul eder\n";

struct Args {
    bool passwordStdin = false;
    bool viewOnly = false;
    bool relay = true;
    int port = kPort;
};

bool parse(int argc, char** argv, Args& a) {
    for (int i = 1; i < argc; ++i) {
        const std::string s = argv[i];
        if (s == "--password-stdin") {
            a.passwordStdin = true;
        } else if (s == "--view-only") {
            a.viewOnly = true;
        } else if (s == "--no-relay") {
            a.relay = false;
        } else if (s == "--port" && i + 1 < argc) {
            char* end = nullptr;
            const long p = std::strtol(argv[++i], &end, 10);
            if (!end || *end || p < 1 || p > 65535) return false;
            a.port = static_cast<int>(p);
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Args args;
    if (!parse(argc, argv, args)) {
        std::cerr << kUsage;
        return 2;
    }
    const DesktopChoice choice = chooseDesktop();
    const bool wayland = choice.session == SessionKind::wayland;
    const char* display = std::getenv(wayland ? "WAYLAND_DISPLAY" : "DISPLAY");
    if (wayland && !choice.desktop) {
        std::cerr << kWaylandUnsupported << " (" << choice.why << ")\n";
        return 1;
    }
    if (!wayland && (!display || !*display)) {
        std::cerr << "Paylaşılacak X ekranı yok: DISPLAY değişkeni boş.\n";
        return 1;
    }
    const std::string where = display && *display ? display : "wayland-0";

    // Stop signals only write to a pipe that the event loop reads; a signal
    // that comes before the loop runs is served as soon as it does.
    if (::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::cerr << "Sinyal kanalı açılamadı.\n";
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    auto ui = std::make_shared<StdoutUi>();
    std::optional<std::string> unattendedPassword;
    if (args.passwordStdin) {
        std::string pw;
        std::getline(std::cin, pw);
        if (!pw.empty() && pw.back() == '\r') pw.pop_back();
        if (pw.empty()) {
            std::cerr << "Standart girdiden boş şifre okundu.\n";
            return 2;
        }
        if (!Store::saveUnattendedPassword(pw))
            ui->line("Şifre anahtar zincirine kaydedilemedi; yalnızca bu çalışma için kullanılıyor.");
        unattendedPassword = pw;
    } else {
        unattendedPassword = Store::loadUnattendedPassword();
    }
    if (!unattendedPassword || unattendedPassword->empty()) {
        std::cerr << "Katılımsız erişim şifresi yok: --password-stdin ile bir şifre verin.\n";
        return 1;
    }

    qtPreviousHandler = qInstallMessageHandler(qtMessages);
    // On Wayland the program needs no window system of its own (the
    // clipboard is the compositor's, through the desktop); as a Wayland
    // client Qt would end the process itself when the compositor goes.
    std::unique_ptr<QCoreApplication> app;
    if (wayland) app = std::make_unique<QCoreApplication>(argc, argv);
    else app = std::make_unique<QGuiApplication>(argc, argv);
    // The clipboard file sets the viewers send; the sessions use it until
    // their threads are joined, so it is made before the threads' owner.
    ClipSets clipSets;
    // The viewers' send workers and file senders; destroyed (joined) before
    // the application object and after everything its threads use. The
    // engine's services own and join the other threads of sharing.
    ThreadOwner threads;
    auto dispatch = makeQtDispatch();
    auto clipboard = choice.desktop->clipboard();
    if (!clipboard) clipboard = makeQtClipboard();

    auto state = std::make_shared<SharingState>();
    state->relayId.set(Store::loadID());
    state->oneTimePassword.set(Store::randomDigits(kPasswordLength));
    state->unattendedPassword.set(unattendedPassword);
    state->viewOnly = args.viewOnly;

    SharingOptions options;
    options.port = args.port;
    options.unattendedEnabled = [] { return true; };
    options.canAskApproval = false;
    options.relaySlots = args.relay;
    options.desktop = choice.desktop;
    options.threads = &threads;
    options.clipSets = &clipSets;
    auto engine = SharingEngine::create(state, ui, dispatch, clipboard, options);

    ui->line("ID: " + formatId(state->relayId.get()));

    QTimer clipTimer;
    std::weak_ptr<SharingState> weakState = state;
    QObject::connect(&clipTimer, &QTimer::timeout, [weakState] { clipboardTick(weakState); });
    clipTimer.start(250);

    bool leaving = false;  // stopping may warn again from Qt
    leaveForLostDisplay = [engine, ui, &threads, &clipSets, &leaving, where] {
        if (leaving) return;
        leaving = true;
        // Sharing off first: every viewer gets its bye.
        if (engine->state()->sharing) engine->stopShare();
        const auto& desktop = engine->desktop();
        ui->status(hostStatusText(engine->lostStatus()));
        std::cerr << "morvask-host: " << where << " " << desktopLostReason(desktop->kind(), desktop->lastLoss())
                  << "; program sonlanıyor.\n";
        threads.close();
        engine->close();
        threads.waitAll(kThreadsEndWithin);
        engine->waitAll(kThreadsEndWithin);
        clipSets.removeAll();
        std::fflush(nullptr);
        // Qt's objects hang on a dead X connection; destroying them is what
        // could crash now, so the process ends without running destructors.
        std::_Exit(kExitDisplayLost);
    };
    ui->onDisplayLost = [] {
        if (leaveForLostDisplay) leaveForLostDisplay();
    };

    QSocketNotifier stopNotifier(stopPipe[0], QSocketNotifier::Read);
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, [engine, &threads] {
        char c;
        while (::read(stopPipe[0], &c, 1) > 0) {
        }
        // Wakes every thread of sharing; none may start after this.
        engine->stopShare();
        threads.close();
        engine->close();
        QCoreApplication::quit();
    });

    engine->toggleShare();
    if (!state->sharing) {
        leaveForLostDisplay = nullptr;
        return 1;
    }
    app->exec();
    leaveForLostDisplay = nullptr;  // it holds the engine
    // Received clipboard file sets cannot be pasted once the program is gone.
    clipSets.removeAll();

    engine->close();
    // Every thread has been woken: sharing is off and the owners are closed.
    // They are waited for here, while everything they use still exists; a
    // slow one is reported once and then waited for to the end.
    const auto allEnded = [&] { return engine->waitAll(kThreadsEndWithin) && threads.waitAll(kThreadsEndWithin); };
    if (!allEnded()) {
        std::cerr << "morvask-host: bazı bağlantılar zamanında kapanmadı.\n";
        while (!allEnded()) {
        }
    }
    return 0;
}
