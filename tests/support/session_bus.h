#pragma once
// A private D-Bus session bus with an unlocked gnome-keyring on it, for a
// test that runs more than one desktop user at once (each with its own
// secret store). The keyring uses the user's HOME and runtime folder and
// quits when its bus goes away; the bus is stopped by the destructor, and by
// the kernel (SIGKILL) if the test program dies. Start it from the test's
// main thread.
#include <filesystem>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace morvask::test {

// Runs argv with the environment given plus `env`, feeding `input` to its
// standard input; its standard output, or absent when it did not exit with
// status 0 within `limit`.
inline std::optional<std::string> runTool(std::vector<std::string> argv, const std::vector<std::string>& env,
                                          const std::string& input = {},
                                          std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    int in[2], out[2];
    if (::pipe(in) != 0) return std::nullopt;
    if (::pipe(out) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return std::nullopt;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
        for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
    std::string text;
    const auto end = std::chrono::steady_clock::now() + limit;
    // Read until the tool closes its output (a daemon's child may keep it
    // open: the exit of the tool itself also ends the read).
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pollfd p{out[0], POLLIN, 0};
            while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
                char buf[4096];
                const ssize_t n = ::read(out[0], buf, sizeof buf);
                if (n <= 0) break;
                text.append(buf, n);
            }
            ::close(out[0]);
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return text;
            return std::nullopt;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            ::close(out[0]);
            return std::nullopt;
        }
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 20))) > 0 && (p.revents & POLLIN)) {
            char buf[4096];
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n > 0) text.append(buf, n);
        }
    }
}

class SessionBus {
public:
    enum class Keyring { unlocked, none };
    // home and runtime: the user's HOME and XDG_RUNTIME_DIR (mode 0700).
    SessionBus(const std::string& home, const std::string& runtime, Keyring keyring = Keyring::unlocked) {
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe");
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        std::string text;
        pollfd p{out[0], POLLIN, 0};
        for (int i = 0; i < 200 && text.find('\n') == std::string::npos; ++i) {
            if (::poll(&p, 1, 100) > 0) {
                char buf[512];
                const ssize_t n = ::read(out[0], buf, sizeof buf);
                if (n <= 0) break;
                text.append(buf, n);
            }
        }
        ::close(out[0]);
        if (text.find('\n') == std::string::npos) {
            stop();
            throw std::runtime_error("dbus-daemon did not start");
        }
        address_ = text.substr(0, text.find('\n'));
        // The keyring keeps its files under XDG_DATA_HOME: give it this
        // user's, or it would share the test session's keyring file with the
        // test session's own daemon.
        std::filesystem::create_directories(home + "/.local/share");
        env_ = {"DBUS_SESSION_BUS_ADDRESS=" + address_, "HOME=" + home, "XDG_RUNTIME_DIR=" + runtime,
                "XDG_DATA_HOME=" + home + "/.local/share", "XDG_CONFIG_HOME=" + home + "/.config",
                "XDG_CACHE_HOME=" + home + "/.cache"};
        if (keyring == Keyring::none) return;
        // The login keyring made and unlocked with a throw-away password,
        // then its secrets component started on this bus.
        if (!runTool({"gnome-keyring-daemon", "--unlock", "--components=secrets"}, env_, "throwaway-test-password") ||
            !runTool({"gnome-keyring-daemon", "--start", "--components=secrets"}, env_)) {
            stop();
            throw std::runtime_error("gnome-keyring-daemon did not start");
        }
    }
    ~SessionBus() { stop(); }
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    const std::string& address() const { return address_; }
    // DBUS_SESSION_BUS_ADDRESS, HOME and XDG_RUNTIME_DIR for tools run on it.
    const std::vector<std::string>& env() const { return env_; }

private:
    void stop() {
        if (pid_ > 0) {
            terminateChild(pid_, std::chrono::seconds(5));
            pid_ = -1;
        }
    }
    pid_t pid_ = -1;
    std::string address_;
    std::vector<std::string> env_;
};

}  // namespace morvask::test
