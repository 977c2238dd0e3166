/*
 * Forks and executes a child with its output in a log file, then polls for its end or forces it.
 * The caller owns the returned process id and reaps it through waitExit or terminateChild, once,
 * since an id already reaped yields -1 afterwards. A failed exec does not throw in the parent: it
 * shows up as exit status 127.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace morvask::test {

pid_t spawnLogged(const std::vector<std::string>& argv, const std::string& logPath, const SpawnOptions& o) {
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
        // A parent that died before the prctl took effect sends no death signal; the changed
        // parent id reveals that case, and the child leaves.
        if (::getppid() != parent) ::_exit(127);
        const int in = o.stdinFd == SpawnOptions::kDevNull ? ::open("/dev/null", O_RDONLY) : o.stdinFd;
        if (in >= 0) ::dup2(in, STDIN_FILENO);
        // The dup2 copies lack the close-on-exec flag, so descriptors 1 and 2 survive the exec
        // while this one closes.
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

int waitExit(pid_t pid, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        // WNOHANG keeps the wait bounded; a limit of 0 still checks once, because the deadline is
        // tested after the first waitpid.
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0 || std::chrono::steady_clock::now() >= end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int terminateChild(pid_t pid, std::chrono::milliseconds limit) {
    ::kill(pid, SIGTERM);
    const int status = waitExit(pid, limit);
    if (status == -1) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return status;
}

std::string readWholeFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace morvask::test
