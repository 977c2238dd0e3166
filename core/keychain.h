#pragma once
// Secrets by (service, account) in the Secret Service (libsecret), as items
// with the attributes "service" and "account". When no Secret Service
// answers, set returns false and get returns nullopt: there is no plain-text
// fallback. Blocking calls, each bounded: a Secret Service that does not
// answer within three seconds counts as absent, for that call and for the next
// half minute. Never hold a lock around them.
#include <optional>
#include <string>

namespace morvask {

struct Keychain {
    // Replaces any item of the pair; true when the new item was stored.
    static bool set(const std::string& value, const std::string& service, const std::string& account);
    static std::optional<std::string> get(const std::string& service, const std::string& account);
    // Silent when nothing matches or the store is unreachable.
    static void remove(const std::string& service, const std::string& account);
};

}  // namespace morvask
