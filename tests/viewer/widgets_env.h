#pragma once
// A widgets application for a viewer test program on an X server of its own
// (so that keyboard layouts and windows of one program touch nobody else),
// with HOME and the XDG folders in a fresh temporary directory. Made when the
// tests start, on the main thread, which is the user-interface thread.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <memory>
#include <string>

#include "tests/support/qt_env.h"
#include "tests/support/xvfb.h"

namespace morvask::test {

class WidgetsEnv : public ::testing::Environment {
public:
    void SetUp() override {
        enterTestHome("morvask-viewer");
        xvfb_ = std::make_unique<Xvfb>("1600x1000");
        viewerDisplay() = xvfb_->display();
        ::setenv("DISPLAY", viewerDisplay().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        app_ = std::make_unique<QApplication>(args_.argc, args_.argv);
    }
    void TearDown() override {
        app_.reset();
        xvfb_.reset();
        removeTestHome();
    }
    // The X server the viewer's windows are on.
    static std::string& viewerDisplay() {
        static std::string d;
        return d;
    }

private:
    AppArgs args_;
    std::unique_ptr<Xvfb> xvfb_;
    std::unique_ptr<QApplication> app_;
};

}  // namespace morvask::test
