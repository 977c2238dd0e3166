#pragma once
// A private Xvfb server for tests that need a screen of their own (another
// size, or a server without some extension). Killed when the object goes.
// ScopedDisplay points DISPLAY at it for the code under test.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace morvask::test {

class Xvfb {
public:
    // size as "1366x768"; extra arguments such as {"-extension", "MIT-SHM"}.
    explicit Xvfb(const std::string& size, std::vector<std::string> extra = {}) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);
            ::close(fds[0]);
            std::vector<std::string> args = {"Xvfb",      "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                             size + "x24", "-nolisten",  "tcp",                  "-noreset"};
            args.insert(args.end(), extra.begin(), extra.end());
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            // Keep the test's output readable.
            int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0) {
                ::dup2(null, 1);
                ::dup2(null, 2);
            }
            ::execvp("Xvfb", argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string num;
        pollfd p{fds[0], POLLIN, 0};
        for (int waited = 0; waited < 200 && num.find('\n') == std::string::npos; ++waited) {
            if (::poll(&p, 1, 100) > 0) {
                char buf[32];
                ssize_t n = ::read(fds[0], buf, sizeof buf);
                if (n <= 0) break;
                num.append(buf, n);
            }
        }
        ::close(fds[0]);
        if (num.find('\n') == std::string::npos) {
            stop();
            throw std::runtime_error("Xvfb did not start");
        }
        display_ = ":" + num.substr(0, num.find('\n'));
    }
    ~Xvfb() { stop(); }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    const std::string& display() const { return display_; }
    pid_t pid() const { return pid_; }

    // Ends the server now (clients then find their connections broken).
    void stop() {
        if (pid_ > 0) {
            terminateChild(pid_, std::chrono::seconds(5));
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// Sets DISPLAY for the code under test and puts the old value back.
class ScopedDisplay {
public:
    explicit ScopedDisplay(const std::string& d) {
        if (const char* old = std::getenv("DISPLAY")) old_ = old;
        ::setenv("DISPLAY", d.c_str(), 1);
    }
    ~ScopedDisplay() {
        if (old_) ::setenv("DISPLAY", old_->c_str(), 1);
        else ::unsetenv("DISPLAY");
    }

private:
    std::optional<std::string> old_;
};

}  // namespace morvask::test
