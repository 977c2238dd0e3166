#pragma once
// Which remote computers have spoken the second handshake version (SPAKE2)
// to this viewer. Once a target has, a later offer of the first version
// (VUR1) from it is refused instead of silently accepted: an active attacker
// in the path could strip the announcement to get a VUR1 proof, which lets
// password guesses be tested offline.
//
// A target is keyed by what the user typed: a machine ID by its digits
// (through the relay), a direct address by host and port.
//
// The pins are a text file, one key per line, private to the user (0600),
// replaced whole on every change. A missing or unreadable file pins nothing.
// Thread-safe: connecting threads of several sessions may call at once.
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

private:
    std::string file_;
};

}  // namespace morvask
