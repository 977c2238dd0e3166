// Root passes every file permission check through three capabilities. A test
// that needs "this folder cannot be written" to hold for root too takes them
// away in a child process before it runs the program under test: as the
// folder's owner, the child is then refused by the mode bits like any user.
#pragma once

#include <linux/capability.h>
#include <sys/prctl.h>

namespace morvask::test {

inline constexpr int kFilePermissionBypass[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER};

// Whether this process may drop capabilities from its bounding set, which is
// what keeps a program executed by root from getting them back.
inline bool canDropFilePermissionBypass() { return ::prctl(PR_CAPBSET_READ, CAP_SETPCAP, 0, 0, 0) == 1; }

// For a forked child only: drops the capabilities from the bounding set, so
// that a program it executes afterwards starts without them. False when the
// kernel refused.
inline bool dropFilePermissionBypass() {
    for (const int cap : kFilePermissionBypass)
        if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return false;
    return true;
}

}  // namespace morvask::test
