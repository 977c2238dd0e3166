#pragma once
// What tests and benchmarks read about a process from /proc: a field of its
// status file (memory in KiB, threads), its open descriptors, its CPU time,
// and the system's memory; and raising this process's descriptor limit for
// runs that open thousands of connections. A pid of 0 means this process.
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

namespace morvask::test {

inline std::string procDir(pid_t pid) { return pid == 0 ? "/proc/self" : "/proc/" + std::to_string(pid); }

namespace detail {
inline long keyedValue(const std::string& file, std::string_view key) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == ':')
            return std::atol(line.c_str() + key.size() + 1);
    return -1;
}
}  // namespace detail

// A field of /proc/<pid>/status ("VmRSS", "VmHWM" in KiB; "Threads"); -1
// when the process or the field is not there.
inline long procStatus(pid_t pid, std::string_view key) { return detail::keyedValue(procDir(pid) + "/status", key); }

// A field of /proc/meminfo ("Slab", "MemAvailable") in KiB; -1 when absent.
inline long meminfoKiB(std::string_view key) { return detail::keyedValue("/proc/meminfo", key); }

// Open descriptors of the process; -1 when its folder cannot be read.
inline int openDescriptors(pid_t pid) {
    std::error_code ec;
    int n = 0;
    for (std::filesystem::directory_iterator it(procDir(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec))
        ++n;
    return ec ? -1 : n;
}

// User + system CPU time used so far, in seconds; 0 when the process is gone.
inline double cpuSeconds(pid_t pid) {
    std::ifstream in(procDir(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');  // the command name may hold spaces and parentheses
    if (close == std::string::npos || close + 2 > text.size()) return 0;
    std::istringstream f(text.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && f >> field; ++i) {
        if (i == 14) utime = std::atoll(field.c_str());
        if (i == 15) stime = std::atoll(field.c_str());
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Raises this process's soft descriptor limit to `want` (capped by the hard
// limit; the hard limit itself when `want` is 0); returns the limit now.
inline rlim_t raiseFileLimit(rlim_t want = 0) {
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    const rlim_t target = want == 0 || want > rl.rlim_max ? rl.rlim_max : want;
    if (rl.rlim_cur < target) {
        rl.rlim_cur = target;
        ::setrlimit(RLIMIT_NOFILE, &rl);
        ::getrlimit(RLIMIT_NOFILE, &rl);
    }
    return rl.rlim_cur;
}

}  // namespace morvask::test
