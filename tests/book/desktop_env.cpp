#include "tests/book/desktop_env.h"

// Qt before Xlib: Xlib defines macros (Bool, Status, None) that Qt's headers use as names.
#include <QApplication>
// clang-format off
#include "tests/support/window_manager.h"
// clang-format on

#include <cstdlib>
#include <exception>

#include "tests/support/xvfb.h"

namespace morvask::test {

DesktopEnv::DesktopEnv() = default;
DesktopEnv::~DesktopEnv() = default;

void DesktopEnv::SetUp() {
    xvfb_ = std::make_unique<Xvfb>("1280x800");
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    try {
        wm_ = std::make_unique<WindowManager>(xvfb_->display());
    } catch (const std::exception& e) {
        FAIL() << e.what();
    }
    app_ = std::make_unique<QApplication>(args_.argc, args_.argv);
}

void DesktopEnv::TearDown() {
    app_.reset();
    wm_.reset();
    xvfb_.reset();
}

}  // namespace morvask::test
