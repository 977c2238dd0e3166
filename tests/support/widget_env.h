#pragma once
// A QApplication for widget tests, made when the tests start (not when they
// are only listed), on the main thread. HOME, the XDG folders and the
// runtime folder point at a fresh temporary directory (as QtEnv does), so
// settings, the autostart folder and the one-copy socket are the test's own.
// Offscreen by default; with `onDisplay` the program's windows go to the X
// display in DISPLAY (skipped when there is none).
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <memory>
#include <string>

#include "tests/support/qt_env.h"

namespace morvask::test {

class WidgetEnv : public ::testing::Environment {
public:
    explicit WidgetEnv(bool onDisplay = false) : onDisplay_(onDisplay) {}

    void SetUp() override {
        enterTestHome("morvask-widgets");
        if (onDisplay_) {
            if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run through scripts/test-session.sh)";
            ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        } else {
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        }
        app_ = std::make_unique<QApplication>(args_.argc, args_.argv);
    }

    void TearDown() override {
        app_.reset();
        removeTestHome();
    }

private:
    bool onDisplay_;
    AppArgs args_;
    std::unique_ptr<QApplication> app_;
};

}  // namespace morvask::test
