#pragma once
// Reads an item of the test session's keyring from outside the program,
// with secret-tool, so tests see what really reached the Secret Service.
#include <cstdio>
#include <optional>
#include <string>

namespace morvask::test {

// The secret stored for (service, account), or nullopt when there is none.
// The account must be a plain token (a uid), it goes on a command line.
inline std::optional<std::string> secretToolLookup(const std::string& service, const std::string& account) {
    const std::string cmd = "secret-tool lookup service '" + service + "' account '" + account + "' 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return std::nullopt;
    std::string out;
    char buf[256];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int status = ::pclose(p);
    if (status != 0) return std::nullopt;
    return out;
}

}  // namespace morvask::test
