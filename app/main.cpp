// morvask: the desktop program. Shares this desktop (the X display, or a
// GNOME desktop on Wayland) and connects to other computers running Morvask. One copy per user: a second start brings the
// running copy's window to the front and ends. SIGTERM and SIGINT quit the
// same way as the menu: sharing stops (bye to every viewer), the program's
// threads are waited for, and the process exits with status 0.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <cstdio>

#include "app/app.h"
#include "app/single_instance.h"
#include "platform/desktop_choice.h"

using namespace morvask;

int main(int argc, char** argv) {
    // Stop signals arrive through a descriptor read on the event loop. They
    // are blocked before any thread exists, so every thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    const int sigFd = signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);

    // The desktop to share is chosen before the toolkit starts: on a Wayland
    // session the program's windows are native Wayland windows.
    const DesktopChoice choice = chooseDesktop();
    if (choice.session == SessionKind::wayland && !qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "wayland;xcb");
    AppOptions options;
    options.desktop = choice.desktop;
    options.desktopUnsupported = !choice.desktop;
    if (!choice.desktop) std::fprintf(stderr, "morvask: bu masaüstü paylaşılamıyor (%s)\n", choice.why.c_str());

    QApplication qapp(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Morvask"));
    QApplication::setApplicationName(QStringLiteral("Morvask"));
    QApplication::setApplicationDisplayName(QStringLiteral("Morvask"));
    QApplication::setQuitOnLastWindowClosed(false);

    App* app = nullptr;
    SingleInstance single([&app] {
        if (app) app->showWindow();
    });
    if (!single.claim()) {
        if (sigFd >= 0) ::close(sigFd);
        return 0;
    }

    App theApp(QApplication::arguments(), options);
    app = &theApp;

    QSocketNotifier* notifier = nullptr;
    if (sigFd >= 0) {
        notifier = new QSocketNotifier(sigFd, QSocketNotifier::Read, &theApp);
        QObject::connect(notifier, &QSocketNotifier::activated, &theApp, [&theApp, sigFd] {
            signalfd_siginfo info;
            while (::read(sigFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            }
            theApp.quit();
        });
    }

    theApp.launch();
    const int rc = QApplication::exec();
    delete notifier;
    if (sigFd >= 0) ::close(sigFd);
    app = nullptr;
    return rc;
}
