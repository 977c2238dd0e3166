#pragma once
// A Qt application for the whole test program, made when the tests start
// (not when they are only listed), on the main thread, which is therefore
// the user-interface thread. HOME, the XDG folders and the runtime folder
// point at a fresh temporary directory, so received files never reach the
// real user's folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace morvask::test {

inline std::string& testHome() {
    static std::string home;
    return home;
}

// Points HOME, the XDG folders and the runtime folder at a fresh temporary
// directory named after `prefix` (testHome() then names it).
inline void enterTestHome(const char* prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    testHome() = tmpl;
    const std::string& h = testHome();
    ::setenv("HOME", h.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (h + "/.config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (h + "/.local/share").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (h + "/run").c_str(), 1);
    ::mkdir((h + "/run").c_str(), 0700);
}

inline void removeTestHome() {
    std::error_code ec;
    std::filesystem::remove_all(testHome(), ec);
}

// The command line a test program gives its Qt application.
struct AppArgs {
    int argc = 1;
    char name[8] = "morvask";
    char* argv[2] = {name, nullptr};
};

class QtEnv : public ::testing::Environment {
public:
    explicit QtEnv(bool gui) : gui_(gui) {}

    void SetUp() override {
        enterTestHome("morvask-session");
        if (gui_) {
            if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run through scripts/test-session.sh)";
            ::setenv("QT_QPA_PLATFORM", "xcb", 1);
            app_ = std::make_unique<QGuiApplication>(args_.argc, args_.argv);
        } else {
            app_ = std::make_unique<QCoreApplication>(args_.argc, args_.argv);
        }
    }

    void TearDown() override {
        app_.reset();
        removeTestHome();
    }

private:
    bool gui_;
    AppArgs args_;
    std::unique_ptr<QCoreApplication> app_;
};

// Runs the user-interface loop's pending work until pred() holds or the time
// is up; false on time-out.
template <class P>
bool pumpUntil(P pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace morvask::test
