#pragma once
// Runs the real morvask-relay on 127.0.0.1 for one test: a free port chosen
// by the relay itself, its log in a temporary file. The process is stopped
// on every path: by the destructor, and by the kernel (SIGKILL) if the test
// program itself dies. Start it from the test's main thread: the kernel
// ties the child to the thread that started it.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"

namespace morvask::test {

// MORVASK_RELAY_BINARY names another build to run instead (benchmarks
// compare two builds that way).
inline std::string relayBinary() {
    if (const char* other = std::getenv("MORVASK_RELAY_BINARY"); other && *other) return other;
    return std::string(MORVASK_BIN_DIR) + "/relay/morvask-relay";
}

class RelayProcess {
public:
    // verbose: with --verbose (parking and leaving hosts are logged, which
    // most tests wait for); without it, the log is what an operator sees.
    explicit RelayProcess(std::vector<std::string> extraArgs = {}, bool verbose = true) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "morvask-relay-log-XXXXXX").string();
        const int fd = ::mkstemp(tmpl.data());
        if (fd < 0) throw std::runtime_error("mkstemp failed");
        ::close(fd);
        logPath_ = tmpl;
        std::vector<std::string> argv{relayBinary(), "--listen", "127.0.0.1:0"};
        if (verbose) argv.push_back("--verbose");
        argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
        pid_ = spawnLogged(argv, logPath_);
        const std::string marker = "listening on 127.0.0.1:";
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            const std::string text = log();
            if (const auto at = text.find(marker); at != std::string::npos) {
                port_ = std::atoi(text.c_str() + at + marker.size());
                return;
            }
            if (waitExit(pid_, std::chrono::milliseconds(0)) != -1) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const std::string text = log();
        stop();
        throw std::runtime_error("morvask-relay did not start: " + text);
    }
    // A relay that does not stop cleanly (a sanitizer report, a crash, a
    // hang on SIGTERM) fails the running test, with its log.
    ~RelayProcess() {
        const bool running = pid_ > 0;
        const int status = stop();
        if (running && status != 0) {
#ifdef ADD_FAILURE
            ADD_FAILURE() << "morvask-relay did not stop cleanly (status " << status << "):\n" << log();
#else
            std::fprintf(stderr, "morvask-relay did not stop cleanly (status %d):\n%s", status, log().c_str());
#endif
        }
        std::remove(logPath_.c_str());
    }
    RelayProcess(const RelayProcess&) = delete;
    RelayProcess& operator=(const RelayProcess&) = delete;

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::string log() const { return readWholeFile(logPath_); }
    // How many log lines contain needle.
    int count(const std::string& needle) const {
        std::istringstream in(log());
        int n = 0;
        for (std::string line; std::getline(in, line);)
            if (line.find(needle) != std::string::npos) ++n;
        return n;
    }
    // Waits until at least n log lines contain needle.
    bool waitFor(const std::string& needle, int n = 1, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (count(needle) < n) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    // SIGTERM, then SIGKILL if it has not ended within the limit. Returns the
    // exit status, -1 when it had to be killed; idempotent.
    int stop(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        if (pid_ <= 0) return status_;
        status_ = terminateChild(pid_, limit);
        pid_ = -1;
        return status_;
    }

    // Ends it at once with SIGKILL, as a node dies: nothing is closed in
    // order. Not a failure of the test.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        status_ = 0;
    }

private:
    std::string logPath_;
    pid_t pid_ = -1;
    int port_ = 0;
    int status_ = -1;
};

}  // namespace morvask::test
