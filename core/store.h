#pragma once
// What the program remembers between runs: the data folder, the machine ID,
// the unattended-access flag and password, and random digit strings.
// Stateless; every call goes to the file system, QSettings or the secret
// store, and may be made from any thread. Nothing here reports errors: an
// unusable file reads as missing and a failed write is ignored.
#include <optional>
#include <string>

namespace morvask {

struct Store {
    // <GenericDataLocation>/Morvask, normally ~/.local/share/Morvask; created
    // (with parents) on every call, private to the user (0700, narrowed
    // when wider), failures ignored. Every file the program writes there,
    // and the settings file, is 0600.
    static std::string dir();
    // The nine-digit ID in "id.txt"; a missing or malformed file is replaced
    // by a new ID that does not begin with "0".
    static std::string loadID();
    // n digits from OpenSSL's generator, bytes 250..255 drawn again; "" for
    // n <= 0 and when the generator fails (callers treat "" as no password).
    static std::string randomDigits(int n);
    static std::string uService() { return "Morvask.unattended"; }
    // QSettings (organisation and application "Morvask"), key "unattended".
    static bool unattendedEnabled();
    static void setUnattendedEnabled(bool on);
    // The relay server's address as "host:port" (the port may be left out;
    // callers split it with splitHostPort(..., kRelayPort) each time they
    // start): the environment variable MORVASK_RELAY when set and not empty,
    // else the setting "relay", else kRelayDefault.
    static std::string relayAddress();
    static void setRelayAddress(const std::string& address);
    static std::optional<std::string> loadUnattendedPassword();
    static bool saveUnattendedPassword(const std::string& pw);
};

}  // namespace morvask
