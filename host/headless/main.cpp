// morvask-host: shares the X display named by DISPLAY without a window, for
// machines where nobody sits. Viewers are admitted only with the unattended
// password from the secret store (or given on standard input); a viewer who
// proves the one-time password is refused, since nobody can approve it.
// Prints the machine ID and the status texts to standard output; SIGTERM or
// SIGINT stops sharing (bye to every viewer) and ends the program.
#include <signal.h>

#include <QGuiApplication>
#include <QTimer>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "core/ids.h"
#include "core/store.h"
#include "host/broadcast.h"
#include "host/clipboard_tick.h"
#include "host/headless/stdout_ui.h"
#include "host/sharing_engine.h"
#include "platform/clipboard.h"
#include "platform/dispatch.h"

using namespace morvask;

namespace {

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
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        std::cerr << "Paylaşılacak X ekranı yok: DISPLAY değişkeni boş.\n";
        return 1;
    }

    // Stop signals are taken by one thread with sigwait; every other thread
    // inherits the blocked mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    auto ui = std::make_shared<StdoutUi>();
    std::optional<std::string> unattPw;
    if (args.passwordStdin) {
        std::string pw;
        std::getline(std::cin, pw);
        if (!pw.empty() && pw.back() == '\r') pw.pop_back();
        if (pw.empty()) {
            std::cerr << "Standart girdiden boş şifre okundu.\n";
            return 2;
        }
        if (!Store::saveUnattendedPw(pw))
            ui->line("Şifre anahtar zincirine kaydedilemedi; yalnızca bu çalışma için kullanılıyor.");
        unattPw = pw;
    } else {
        unattPw = Store::loadUnattendedPw();
    }
    if (!unattPw || unattPw->empty()) {
        std::cerr << "Katılımsız erişim şifresi yok: --password-stdin ile bir şifre verin.\n";
        return 1;
    }

    QGuiApplication app(argc, argv);
    auto dispatch = makeQtDispatch();
    auto clipboard = makeQtClipboard();

    auto state = std::make_shared<SharingState>();
    state->relayId.set(Store::loadID());
    state->curPw.set(Store::randomDigits(6));
    state->unattPw.set(unattPw);
    state->viewOnly = args.viewOnly;

    SharingOptions options;
    options.port = args.port;
    options.unattendedEnabled = [] { return true; };
    options.canAskApproval = false;
    options.relaySlots = args.relay;
    auto engine = SharingEngine::create(state, ui, dispatch, clipboard, options);

    ui->line("ID: " + formatId(state->relayId.get()));

    QTimer clipTimer;
    std::weak_ptr<SharingState> weakState = state;
    QObject::connect(&clipTimer, &QTimer::timeout, [weakState] { clipboardTick(weakState); });
    clipTimer.start(250);

    std::thread([stopSignals, dispatch, engine] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        dispatch->post([engine] {
            engine->stopShare();
            QCoreApplication::quit();
        });
    }).detach();

    engine->toggleShare();
    if (!state->sharing) return 1;
    app.exec();

    // Let the sessions see their sockets closed and the broadcast end, then
    // leave without running destructors under threads that may still be
    // finishing.
    for (int i = 0; i < 60 && engine->viewerCount() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    waitBroadcastEnd(*state, std::chrono::milliseconds(3000));
    std::fflush(stdout);
    std::_Exit(0);
}
