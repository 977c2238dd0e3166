#pragma once
// Runs the desktop program (build/.../app/morvask) for one test, on the X
// display given, with a HOME and XDG folders of the test's choosing (so two
// starts can share one user's state), its output in a file of that folder.
// The session bus is inherited, so the program uses the test session's
// keyring. The relay address points at a closed port of loopback unless the
// test names one; an empty one leaves MORVASK_RELAY unset, so the program
// takes its relay setting. `extraEnv` ("NAME=value") replaces or adds
// variables, such as another session bus.
//
// Stopped on every path: stop() or the destructor (SIGTERM, then SIGKILL
// after 10 s), and by the kernel (SIGKILL) if the test program dies. Start
// it from the test's main thread.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"

namespace morvask::test {

inline std::string appBinary() { return std::string(MORVASK_BIN_DIR) + "/app/morvask"; }

// A user's folders: HOME, config, data and a private runtime folder.
struct UserDirs {
    explicit UserDirs(const std::string& root) : home(root + "/home"), run(root + "/run") {
        std::filesystem::create_directories(home + "/.config");
        std::filesystem::create_directories(home + "/.local/share");
        std::filesystem::create_directories(run);
        std::filesystem::permissions(run, std::filesystem::perms::owner_all);
    }
    std::string home, run;
    std::string config() const { return home + "/.config"; }
    std::string data() const { return home + "/.local/share"; }
};

class AppProcess {
public:
    AppProcess(const UserDirs& user, const std::string& display, std::vector<std::string> args,
               const std::string& relay = "127.0.0.1:9", const std::vector<std::string>& extraEnv = {}) {
        logPath_ = user.home + "/morvask-" + std::to_string(++counter()) + ".log";
        std::vector<std::string> argv{appBinary()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> env{
            "HOME=" + user.home,
            "XDG_CONFIG_HOME=" + user.config(),
            "XDG_DATA_HOME=" + user.data(),
            "XDG_CACHE_HOME=" + user.home + "/.cache",
            "XDG_RUNTIME_DIR=" + user.run,
            "DISPLAY=" + display,
            "QT_QPA_PLATFORM=xcb",
            "PATH=/usr/bin:/bin",
        };
        if (!relay.empty()) env.push_back("MORVASK_RELAY=" + relay);
        for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
            if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
        for (const auto& extra : extraEnv) {
            const std::string name = extra.substr(0, extra.find('=') + 1);
            std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
            env.push_back(extra);
        }

        SpawnOptions spawn;
        spawn.env = env;
        spawn.stdinFd = SpawnOptions::kDevNull;
        pid_ = spawnLogged(argv, logPath_, spawn);
    }
    ~AppProcess() { stop(); }
    AppProcess(const AppProcess&) = delete;
    AppProcess& operator=(const AppProcess&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& logPath() const { return logPath_; }
    std::string output() const { return readWholeFile(logPath_); }

    // The exit status (or 128 + signal) once the program has ended within
    // `limit`; absent while it still runs.
    std::optional<int> waitExit(std::chrono::milliseconds limit) {
        if (status_) return status_;
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int st = 0;
            const pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return status_;
            }
            if (std::chrono::steady_clock::now() >= end) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    bool running() { return !waitExit(std::chrono::milliseconds(0)); }
    void signal(int sig) {
        if (!status_) ::kill(pid_, sig);
    }
    // SIGTERM, then SIGKILL if it has not ended after 10 s; the status.
    int stop() {
        if (pid_ <= 0) return -1;
        if (!status_) {
            ::kill(pid_, SIGTERM);
            if (!waitExit(std::chrono::seconds(10))) {
                ::kill(pid_, SIGKILL);
                waitExit(std::chrono::seconds(10));
            }
        }
        return status_.value_or(-1);
    }

private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    pid_t pid_ = -1;
    std::string logPath_;
    std::optional<int> status_;
};

}  // namespace morvask::test
