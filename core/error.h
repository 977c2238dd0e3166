#pragma once
// The error of sockets, the secure channel, the relay rendezvous and the
// viewer's connect steps: a code that says what went wrong, the address it
// concerns where there is one, and the system's error where the system gave
// one. It carries no words for the user: each flow turns it into its own
// text at one boundary (the connect flow in viewer/connect_failure_text.h).
//
// Thrown and caught by value; compared by fault and address (the system
// error is a detail for logs and does not take part). what() is a short
// English phrase for logs and tests, never shown to the user.
#include <cstdint>
#include <exception>
#include <string>
#include <system_error>

namespace morvask {

enum class ConnectionFault {
    closed,                // the connection closed, was reset or timed out
    badData,               // the other side sent something that is not valid here
    cannotResolve,         // the host name did not resolve (address: host)
    cannotConnect,         // no address of the host took the connection (address: host and port)
    noSecureRandom,        // the system's secure random source failed
    hostOffline,           // the relay server has no host waiting under that ID
    authenticationFailed,  // the handshake did not prove the password
    closedBeforeApproval,  // the host closed (or stayed silent) before admitting the viewer
    refused,               // the host's user refused the viewer
    downgraded,            // a host known to speak SPAKE2 offered only the first handshake
};

class ConnectionError : public std::exception {
public:
    explicit ConnectionError(ConnectionFault fault, std::error_code system = {}) : fault_(fault), system_(system) {}

    static ConnectionError closed(std::error_code system = {}) { return ConnectionError(ConnectionFault::closed, system); }
    static ConnectionError badData() { return ConnectionError(ConnectionFault::badData); }
    static ConnectionError cannotResolve(std::string host) {
        ConnectionError e(ConnectionFault::cannotResolve);
        e.host_ = std::move(host);
        return e;
    }
    static ConnectionError cannotConnect(std::string host, std::int64_t port, std::error_code system = {}) {
        ConnectionError e(ConnectionFault::cannotConnect, system);
        e.host_ = std::move(host);
        e.port_ = port;
        return e;
    }

    ConnectionFault fault() const noexcept { return fault_; }
    // The system's error behind it; empty when there is none.
    const std::error_code& system() const noexcept { return system_; }
    // The host and port that could not be reached; empty and 0 otherwise.
    const std::string& host() const noexcept { return host_; }
    std::int64_t port() const noexcept { return port_; }

    const char* what() const noexcept override;

    bool operator==(const ConnectionError& o) const {
        return fault_ == o.fault_ && host_ == o.host_ && port_ == o.port_;
    }

private:
    ConnectionFault fault_;
    std::error_code system_;
    std::string host_;
    std::int64_t port_ = 0;
};

inline const char* ConnectionError::what() const noexcept {
    switch (fault_) {
        case ConnectionFault::closed: return "connection closed";
        case ConnectionFault::badData: return "invalid data received";
        case ConnectionFault::cannotResolve: return "host name did not resolve";
        case ConnectionFault::cannotConnect: return "could not connect";
        case ConnectionFault::noSecureRandom: return "secure random source failed";
        case ConnectionFault::hostOffline: return "no host under that ID at the relay";
        case ConnectionFault::authenticationFailed: return "authentication failed";
        case ConnectionFault::closedBeforeApproval: return "closed before approval";
        case ConnectionFault::refused: return "refused by the host";
        case ConnectionFault::downgraded: return "handshake downgraded";
    }
    return "connection error";
}

}  // namespace morvask
