#include "tests/book/desktop_env.h"

// Qt before Xlib: Xlib defines macros (Bool, Status, None) that Qt's headers use as names.
#include <QApplication>
// clang-format off
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
// clang-format on

#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/support/xvfb.h"

namespace morvask::test {

bool windowManagerRunning(const std::string& display) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return false;
    const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    const bool ok = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &format, &n,
                                       &after, &data) == Success &&
                    n == 1;
    if (data) XFree(data);
    XCloseDisplay(d);
    return ok;
}

DesktopEnv::DesktopEnv() = default;
DesktopEnv::~DesktopEnv() = default;

void DesktopEnv::SetUp() {
    xvfb_ = std::make_unique<Xvfb>("1280x800");
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    wm_ = ::fork();
    if (wm_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!windowManagerRunning(xvfb_->display())) {
        if (std::chrono::steady_clock::now() > end) FAIL() << "openbox did not start";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    app_ = std::make_unique<QApplication>(argc_, argv_);
}

void DesktopEnv::TearDown() {
    app_.reset();
    if (wm_ > 0) {
        ::kill(wm_, SIGTERM);
        ::waitpid(wm_, nullptr, 0);
        wm_ = -1;
    }
    xvfb_.reset();
}

}  // namespace morvask::test
