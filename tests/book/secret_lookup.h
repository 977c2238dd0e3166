#pragma once
// Reads an item of the test session's keyring from outside the program,
// with secret-tool, so tests see what really reached the Secret Service.
#include <optional>
#include <string>

#include "tests/support/shell.h"

namespace morvask::test {

// The secret stored for (service, account), or nullopt when there is none.
// The account must be a plain token (a uid), it goes on a command line.
inline std::optional<std::string> secretToolLookup(const std::string& service, const std::string& account) {
    const std::string cmd = "secret-tool lookup service '" + service + "' account '" + account + "' 2>/dev/null";
    int status = 0;
    std::string out = shellOutput(cmd, &status);
    if (status != 0) return std::nullopt;
    return out;
}

}  // namespace morvask::test
