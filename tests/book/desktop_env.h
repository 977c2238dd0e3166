#pragma once
// A small desktop of the test program's own: a private Xvfb with openbox as
// its window manager, and a QApplication on it, made when the tests start.
// Windows are placed, focused and closed as on a user's desktop, and other
// tests on the session's display are not disturbed. The Secret Service is
// the test session's (scripts/test-session.sh). Everything started here is
// stopped at the end. (Xlib stays in the .cpp: its macros clash with Qt's.)
#include <gtest/gtest.h>

#include <memory>

#include "tests/support/qt_env.h"

class QApplication;

namespace morvask::test {

class Xvfb;
class WindowManager;

class DesktopEnv : public ::testing::Environment {
public:
    DesktopEnv();
    ~DesktopEnv() override;
    void SetUp() override;
    void TearDown() override;

private:
    std::unique_ptr<Xvfb> xvfb_;
    std::unique_ptr<WindowManager> wm_;
    AppArgs args_;
    std::unique_ptr<QApplication> app_;
};

}  // namespace morvask::test
