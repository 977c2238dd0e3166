#pragma once
// Runs the real morvask-host for one test: on the X display given (a
// private Xvfb), with a fresh temporary HOME and XDG folders, the unattended
// password written to its standard input, its standard output and error in a
// temporary file that the test reads line by line. The session bus is
// pointed at nothing (or, with `keyring`, at a private bus and keyring of
// the host's own), so the test session's keyring is left alone.
//
// The process is stopped on every path: by stop() or the destructor
// (SIGTERM, then SIGKILL), and by the kernel (SIGKILL) if the test program
// itself dies. Start it from the test's main thread: the kernel ties the
// child to the thread that started it.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/proc_stats.h"
#include "tests/support/relay_process.h"
#include "tests/support/session_bus.h"

namespace morvask::test {

inline std::string hostBinary() { return std::string(MORVASK_BIN_DIR) + "/host/morvask-host"; }

struct HostOptions {
    std::string binary;            // the program to run; empty: hostBinary() (benchmarks compare builds)
    std::string display;
    std::string password;          // written to standard input (--password-stdin)
    int port = 0;
    std::optional<int> relayPort;  // MORVASK_RELAY; absent: --no-relay
    bool viewOnly = false;
    rlim_t maxFiles = 1024;        // the host's descriptor limit (soft), a desktop's usual one
    // A Wayland session's variables (GnomeSession::env()); when given, the
    // host runs in that session instead of on `display`.
    std::vector<std::string> sessionEnv;
    // A private session bus with an unlocked keyring for the host, so that
    // it keeps a machine key and its relay slots park with the keyed line;
    // without, it has no Secret Service.
    bool keyring = false;
};

class HostProcess {
public:
    explicit HostProcess(const HostOptions& o) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "morvask-host-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
        logPath_ = dir_ + "/out.log";
        const std::string home = dir_ + "/home";
        std::filesystem::create_directories(home + "/.config");
        std::filesystem::create_directories(home + "/.local/share");
        std::filesystem::create_directories(dir_ + "/run");
        std::filesystem::permissions(dir_ + "/run", std::filesystem::perms::owner_all);

        std::vector<std::string> argv{o.binary.empty() ? hostBinary() : o.binary, "--password-stdin", "--port", std::to_string(o.port)};
        if (!o.relayPort) argv.push_back("--no-relay");
        if (o.viewOnly) argv.push_back("--view-only");
        std::string bus = "unix:path=" + dir_ + "/no-bus";
        if (o.keyring) {
            bus_ = std::make_unique<SessionBus>(home, dir_ + "/run");
            bus = bus_->address();
        }
        std::vector<std::string> env{
            "HOME=" + home,
            "XDG_CONFIG_HOME=" + home + "/.config",
            "XDG_DATA_HOME=" + home + "/.local/share",
            "XDG_CACHE_HOME=" + home + "/.cache",
            "PATH=/usr/bin:/bin",
        };
        if (o.sessionEnv.empty()) {
            env.push_back("XDG_RUNTIME_DIR=" + dir_ + "/run");
            env.push_back("DISPLAY=" + o.display);
            env.push_back("QT_QPA_PLATFORM=xcb");
            env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
        } else {
            // The session's bus has no secret store: the password is used
            // for this run only, as above.
            for (const auto& v : o.sessionEnv)
                if (v.rfind("HOME=", 0) != 0 && v.rfind("XDG_CONFIG_HOME=", 0) != 0 &&
                    v.rfind("XDG_DATA_HOME=", 0) != 0 && v.rfind("XDG_CACHE_HOME=", 0) != 0)
                    env.push_back(v);
        }
        if (o.relayPort) env.push_back("MORVASK_RELAY=127.0.0.1:" + std::to_string(*o.relayPort));
        // Sanitizer settings of the test run reach the host too.
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
            if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);

        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        SpawnOptions spawn;
        spawn.env = env;
        spawn.stdinFd = in[0];
        spawn.maxFiles = o.maxFiles;
        pid_ = spawnLogged(argv, logPath_, spawn);
        ::close(in[0]);
        const std::string line = o.password + "\n";
        (void)!::write(in[1], line.data(), line.size());
        ::close(in[1]);
    }
    // A host that does not end with status 0 fails the running test, with
    // its output.
    ~HostProcess() {
        const bool running = pid_ > 0;
        const int status = stop();
        if (running && status != 0) {
#ifdef ADD_FAILURE
            ADD_FAILURE() << "morvask-host did not stop cleanly (status " << status << "):\n" << output();
#endif
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    pid_t pid() const { return pid_; }
    std::string output() const { return readWholeFile(logPath_); }
    std::vector<std::string> lines() const {
        std::istringstream in(output());
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    // Waits until a line starting with `prefix` has been printed; that line.
    std::optional<std::string> waitLine(const std::string& prefix,
                                        std::chrono::milliseconds limit = std::chrono::seconds(15)) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (const auto& l : lines())
                if (l.rfind(prefix, 0) == 0) return l;
            if (std::chrono::steady_clock::now() >= end) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    bool running() const { return pid_ > 0 && waitExitStatus(std::chrono::milliseconds(0)) == kRunning; }

    // Sends SIGTERM and waits for the exit; SIGKILL when it does not end in
    // time. The exit status, -1 when it had to be killed or died of a
    // signal; idempotent.
    int stop(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        if (pid_ <= 0) return status_;
        status_ = terminateChild(pid_, limit);
        pid_ = -1;
        return status_;
    }

    // Waits for the host to end by itself: its exit status (-1 when a
    // signal ended it), absent when it still runs after `limit`.
    std::optional<int> waitExited(std::chrono::milliseconds limit) {
        if (pid_ <= 0) return status_;
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int st = 0;
            const pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
                pid_ = -1;
                return status_;
            }
            if (r < 0 || std::chrono::steady_clock::now() >= end) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Threads and open descriptors of the running host, from /proc.
    int threads() const { return static_cast<int>(procStatus(pid_, "Threads")); }
    int descriptors() const { return openDescriptors(pid_); }

private:
    static constexpr int kRunning = -2;
    // Like waitExit but tells "still running" apart, without reaping twice.
    int waitExitStatus(std::chrono::milliseconds) const {
        siginfo_t info{};
        if (::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return -1;
        return info.si_pid == 0 ? kRunning : 0;
    }

    std::string dir_;
    std::string logPath_;
    std::unique_ptr<SessionBus> bus_;  // outlives the process: destroyed after stop()
    pid_t pid_ = -1;
    int status_ = -1;
};

}  // namespace morvask::test
