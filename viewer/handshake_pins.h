#pragma once
// What this viewer remembers about the handshake versions of the remote
// computers it connects to:
//   pinned    the target has spoken the second version (SPAKE2). A later
//             offer of only the first version (VUR1) from it is refused
//             without a question: an active attacker in the path could
//             strip the announcement to get a VUR1 proof, which lets
//             password guesses be tested offline.
//   old-ok    the user agreed to use VUR1 with this target (an older copy
//             of the program that speaks only VUR1), so it is not asked
//             again.
//
// A target is keyed by one canonical form of what the user typed, so that
// one computer under two spellings is one entry: a machine ID by its digits
// without spaces (through the relay), a direct address by its host name
// lower-cased and its port ("10.0.0.5" and "10.0.0.5:7770" are one target).
//
// The file is text, one entry per line ("id 123456789", "tcp host 7770";
// an old-ok entry has "vur1 " before its key), private to the user (0600),
// replaced whole on every change. A missing or unreadable file remembers
// nothing. Thread-safe: connecting threads of several sessions may call at
// once.
#include <string>

namespace morvask {

class HandshakePins {
public:
    // The program's file: "handshake-pins" in the data folder.
    static std::string programFile();
    explicit HandshakePins(std::string file) : file_(std::move(file)) {}

    static std::string keyFor(const std::string& target, bool viaRelay);
    bool pinned(const std::string& key) const;
    // Adds the key (nothing when it is there already).
    void pin(const std::string& key);
    // Whether the user has agreed to the first version with this target.
    bool oldAllowed(const std::string& key) const;
    void allowOld(const std::string& key);

private:
    bool has(const std::string& line) const;
    void add(const std::string& line);

    std::string file_;
};

}  // namespace morvask
