#pragma once
// Runs morvask-test-window (tests/support/test_window.cpp) in a GNOME
// session as a native Wayland client, and talks to it: commands on its
// standard input, what reached it read line by line from its output.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/gnome_session.h"

namespace morvask::test {

class TestWindow {
public:
    explicit TestWindow(const GnomeSession& s) : TestWindow(waylandEnv(s), s.dir()) {}
    // With a whole environment of the caller's (an X display's, say); the
    // output goes to a file in `logDir`.
    TestWindow(std::vector<std::string> env, const std::string& logDir)
        : log_(logDir + "/window-" + std::to_string(++count()) + ".log") {
        env.push_back("PATH=/usr/bin:/bin");
        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        SpawnOptions o;
        o.env = env;
        o.stdinFd = in[0];
        pid_ = spawnLogged({std::string(MORVASK_BIN_DIR) + "/tests/morvask-test-window"}, log_, o);
        ::close(in[0]);
        in_ = in[1];
    }
    ~TestWindow() {
        if (in_ >= 0) ::close(in_);
        if (pid_ > 0) terminateChild(pid_, std::chrono::seconds(5));
    }
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

    void send(const std::string& line) {
        const std::string l = line + "\n";
        (void)!::write(in_, l.data(), l.size());
    }
    std::string output() const { return readWholeFile(log_); }
    std::vector<std::string> lines() const {
        std::istringstream in(output());
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    // The first line from the `from`-th on that starts with `prefix`.
    std::optional<std::string> waitLine(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(15),
                                        std::size_t from = 0) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto ls = lines();
            for (std::size_t i = from; i < ls.size(); ++i)
                if (ls[i].rfind(prefix, 0) == 0) return ls[i];
            if (std::chrono::steady_clock::now() >= end) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // Sends the question `command` (whose answer starts with the same word)
    // until the answer is `want` or `limit` passes; the last answer. The
    // clipboard reaches the window a moment after it changed.
    std::string askUntil(const std::string& command, const std::string& want,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        std::string last;
        do {
            const std::size_t from = lines().size();
            send(command);
            if (auto a = waitLine(command + " ", std::chrono::seconds(2), from)) last = *a;
            if (last == want) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } while (std::chrono::steady_clock::now() < end);
        return last;
    }
    // Everything after "text " of the lines so far, joined: what was typed.
    std::string typed() const {
        std::string out;
        for (const auto& l : lines())
            if (l.rfind("text ", 0) == 0) out += l.substr(5);
        return out;
    }

private:
    static std::vector<std::string> waylandEnv(const GnomeSession& s) {
        std::vector<std::string> env = s.env();
        env.push_back("QT_QPA_PLATFORM=wayland");
        return env;
    }
    static int& count() {
        static int n = 0;
        return n;
    }
    std::string log_;
    pid_t pid_ = -1;
    int in_ = -1;
};

}  // namespace morvask::test
