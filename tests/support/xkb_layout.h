#pragma once
// Sets the keyboard layout of an X display with setxkbmap, for tests that
// type on one layout and read on another.
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/support/child_process.h"

namespace morvask::test {

// True when setxkbmap ran and succeeded.
inline bool setLayout(const std::string& display, const std::string& layout) {
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        ::execlp("setxkbmap", "setxkbmap", "-display", display.c_str(), layout.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // setxkbmap answers at once; one that does not within 20 s is ended.
    const int status = waitExit(pid, std::chrono::seconds(20));
    if (status == -1) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return status == 0;
}

}  // namespace morvask::test
