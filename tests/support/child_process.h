#pragma once
// Starting and ending the programs that tests and benchmarks run as child
// processes (relay, host, desktop program, HAProxy, socat): standard output
// and error go to a log file, the kernel kills the child (SIGKILL) if the
// test program dies, and the child's environment, standard input and
// descriptor limit can be chosen. Start children from the test's main
// thread: the kernel ties the death signal to the thread that started them.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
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
inline pid_t spawnLogged(const std::vector<std::string>& argv, const std::string& logPath,
                         const SpawnOptions& o = {}) {
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (o.env) {
        for (const auto& e : *o.env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }
    char** const childEnv = o.env ? envp.data() : environ;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        const int in = o.stdinFd == SpawnOptions::kDevNull ? ::open("/dev/null", O_RDONLY) : o.stdinFd;
        if (in >= 0) ::dup2(in, STDIN_FILENO);
        const int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::dup2(fd, STDOUT_FILENO);
            ::dup2(fd, STDERR_FILENO);
        }
        if (o.maxFiles) {
            rlimit rl{};
            ::getrlimit(RLIMIT_NOFILE, &rl);
            rl.rlim_cur = o.maxFiles < rl.rlim_max ? o.maxFiles : rl.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &rl);
        }
        ::execve(args[0], args.data(), childEnv);
        ::_exit(127);
    }
    return pid;
}

// Waits up to `limit` for the process to end; its exit status, or -1 when it
// is still running (or ended by a signal).
inline int waitExit(pid_t pid, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0 || std::chrono::steady_clock::now() >= end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// SIGTERM, then SIGKILL if the process has not ended within the limit. The
// exit status, -1 when it had to be killed or died of a signal.
inline int terminateChild(pid_t pid, std::chrono::milliseconds limit) {
    ::kill(pid, SIGTERM);
    const int status = waitExit(pid, limit);
    if (status == -1) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return status;
}

// The whole of a (log) file; empty when it cannot be read.
inline std::string readWholeFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace morvask::test
