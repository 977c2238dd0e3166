#pragma once
// Runs a shell command for a test (secret-tool, xclip, openssl): what it
// writes on standard output, or what it is given on standard input. Commands
// are the tests' own text; no outside input goes into them. Every command is
// ended after a minute (a tool waiting on a frozen program or service must
// fail the test, not hang it).
#include <cstdio>
#include <string>

namespace morvask::test {

// The command run by `sh -c` under timeout(1): TERM after 60 s, KILL 5 s later.
inline std::string bounded(const std::string& cmd) {
    std::string quoted = "'";
    for (char c : cmd) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return "timeout -k 5 60 sh -c " + quoted + "'";
}

// The command's standard output; `status` (when given) gets pclose's
// status, -1 when the command could not be started.
inline std::string shellOutput(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* p = ::popen(bounded(cmd).c_str(), "r");
    if (!p) {
        if (status) *status = -1;
        return out;
    }
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int st = ::pclose(p);
    if (status) *status = st;
    return out;
}

// Runs the command with `input` on its standard input; pclose's status.
inline int shellInput(const std::string& cmd, const std::string& input) {
    FILE* p = ::popen(bounded(cmd).c_str(), "w");
    if (!p) return -1;
    std::fwrite(input.data(), 1, input.size(), p);
    return ::pclose(p);
}

}  // namespace morvask::test
