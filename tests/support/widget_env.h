#pragma once
// A QApplication for widget tests, made when the tests start (not when they
// are only listed), on the main thread. HOME, the XDG folders and the
// runtime folder point at a fresh temporary directory (as QtEnv does), so
// settings, the autostart folder and the one-copy socket are the test's own.
// Offscreen by default; with `onDisplay` the program's windows go to the X
// display in DISPLAY (skipped when there is none).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/qt_env.h"

namespace morvask::test {

class WidgetEnv : public ::testing::Environment {
public:
    explicit WidgetEnv(bool onDisplay = false) : onDisplay_(onDisplay) {}

    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "morvask-widgets-XXXXXX").string();
        testHome() = ::mkdtemp(tmpl.data());
        const std::string h = testHome();
        ::setenv("HOME", h.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (h + "/.config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (h + "/.local/share").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (h + "/run").c_str(), 1);
        ::mkdir((h + "/run").c_str(), 0700);
        if (onDisplay_) {
            if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run through scripts/test-session.sh)";
            ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        } else {
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        }
        app_ = std::make_unique<QApplication>(argc_, argv_);
    }

    void TearDown() override {
        app_.reset();
        std::error_code ec;
        std::filesystem::remove_all(testHome(), ec);
    }

private:
    bool onDisplay_;
    int argc_ = 1;
    char name_[8] = "morvask";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};

}  // namespace morvask::test
