#pragma once
// A widgets application for a viewer test program on an X server of its own
// (so that keyboard layouts and windows of one program touch nobody else),
// with HOME and the XDG folders in a fresh temporary directory. Made when the
// tests start, on the main thread, which is the user-interface thread.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/qt_env.h"
#include "tests/support/xvfb.h"

namespace morvask::test {

class WidgetsEnv : public ::testing::Environment {
public:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "morvask-viewer-XXXXXX").string();
        testHome() = ::mkdtemp(tmpl.data());
        const std::string h = testHome();
        ::setenv("HOME", h.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (h + "/.config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (h + "/.local/share").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (h + "/run").c_str(), 1);
        ::mkdir((h + "/run").c_str(), 0700);
        xvfb_ = std::make_unique<Xvfb>("1600x1000");
        viewerDisplay() = xvfb_->display();
        ::setenv("DISPLAY", viewerDisplay().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        app_ = std::make_unique<QApplication>(argc_, argv_);
    }
    void TearDown() override {
        app_.reset();
        xvfb_.reset();
        std::error_code ec;
        std::filesystem::remove_all(testHome(), ec);
    }
    // The X server the viewer's windows are on.
    static std::string& viewerDisplay() {
        static std::string d;
        return d;
    }

private:
    int argc_ = 1;
    char name_[8] = "morvask";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<Xvfb> xvfb_;
    std::unique_ptr<QApplication> app_;
};

}  // namespace morvask::test
