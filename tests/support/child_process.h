#pragma once
// Starting and ending the programs that tests and benchmarks run as child
// processes (relay, host, desktop program, HAProxy, socat): standard output
// and error go to a log file, the kernel kills the child (SIGKILL) if the
// test program dies, and the child's environment, standard input and
// descriptor limit can be chosen. Start children from the test's main
// thread: the kernel ties the death signal to the thread that started them.
// Part of the morvask_test_support library (child_process.cpp).
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace morvask::test {

struct SpawnOptions {
    // The child's whole environment ("NAME=value"); absent: this process's.
    std::optional<std::vector<std::string>> env;
    // The child's standard input: a descriptor to give it, kDevNull, or
    // kInherit.
    static constexpr int kInherit = -1;
    static constexpr int kDevNull = -2;
    int stdinFd = kInherit;
    // The child's soft descriptor limit (capped by the hard one); 0: as ours.
    rlim_t maxFiles = 0;
};

// Starts argv[0] (a path) with its output and errors going to logPath;
// returns its process id. Everything the child needs is prepared before the
// fork, so that the child only makes system calls.
pid_t spawnLogged(const std::vector<std::string>& argv, const std::string& logPath, const SpawnOptions& o = {});

// Waits up to `limit` for the process to end; its exit status, or -1 when it
// is still running (or ended by a signal).
int waitExit(pid_t pid, std::chrono::milliseconds limit);

// SIGTERM, then SIGKILL if the process has not ended within the limit. The
// exit status, -1 when it had to be killed or died of a signal.
int terminateChild(pid_t pid, std::chrono::milliseconds limit);

// The whole of a (log) file; empty when it cannot be read.
std::string readWholeFile(const std::string& path);

}  // namespace morvask::test
