// morvask-relay: pairs Morvask hosts parked under a machine ID with the
// viewers that ask for that ID, then passes their bytes through unchanged.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "core/ids.h"
#include "relay/relay_server.h"

namespace {

using morvask::relay::RelayOptions;

// Plain text: the defaults and ranges it quotes do not follow RelayOptions, kRelayPort or the
// checks in main(), so a change there needs a change here too.
constexpr std::string_view kUsage =
    "Usage: morvask-relay [options]\n"
    "Pairs Morvask hosts waiting under a machine ID with the viewers that ask for it.\n"
    "\n"
    "  -l, --listen ADDR[:PORT]  address and port to listen on (default 0.0.0.0:7771);\n"
    "                            port 0 takes a free port, named in the first log line;\n"
    "                            an IPv6 address with a port is written [ADDR]:PORT\n"
    "      --hello-timeout SEC   time a new connection has to send its first line (default 10)\n"
    "      --drain-timeout SEC   time to deliver held bytes after one side of a pair\n"
    "                            has closed (default 10)\n"
    "      --max-connections N   connections held at once (default: the open-file limit\n"
    "                            less a small reserve)\n"
    "      --max-parked N        parked host connections per ID (default 32)\n"
    "      --pipe-size BYTES     kernel pipe per direction of a pair (default 1048576;\n"
    "                            the kernel may grant less)\n"
    "      --proxy-from ADDR[,ADDR...]\n"
    "                            serve only connections from these proxies (numeric\n"
    "                            IPv4 or IPv6 addresses; may be repeated), each starting\n"
    "                            with a PROXY protocol header (v1 or v2) that names the\n"
    "                            real client; every other connection is refused\n"
    "      --state FILE          keep the ID claims in FILE (replaced atomically; read at\n"
    "                            start); without it they are kept in memory only\n"
    "      --max-per-source N    connections held at once from one source address (an\n"
    "                            IPv4 address or an IPv6 /64; default 1024; 0: no cap)\n"
    "      --max-parked-per-source N\n"
    "                            plain HOST connections of one ID from one source\n"
    "                            (default 8; 0: no cap)\n"
    "      --max-viewers-per-source N\n"
    "                            viewers joined with one ID's hosts from one source at\n"
    "                            once (default 5, one less than a host's slots; 0: no cap)\n"
    "      --pairings-per-source N\n"
    "                            pairings of one ID's hosts with viewers from one source:\n"
    "                            N at once, then one a second (default 10; 0: no cap)\n"
    "      --claims-per-source N new ID claims from one source: N at once (default 100;\n"
    "                            0: no cap), then one per --claim-interval\n"
    "      --claim-interval SEC  (default 120)\n"
    "      --max-claims N        ID claims kept in all (default 1000000; 0: no cap)\n"
    "  -v, --verbose             also log hosts parking and parked hosts leaving\n"
    "  -h, --help                show this text\n"
    "\n"
    "Logs one line per pairing, refusal and error to standard error. Stops on SIGTERM or SIGINT.\n";

// Reads decimal digits only: a sign, a space or a unit makes it fail, and so does an empty text.
// Both lo and hi are themselves allowed.
std::optional<long long> wholeNumber(std::string_view text, long long lo, long long hi) {
    if (text.empty()) return std::nullopt;
    long long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // Checked before the multiplication, because signed overflow would be undefined. The
        // largest v let through is 922337203685477579, which with a last digit of 9 gives
        // 9223372036854775799 and still fits.
        if (v > (std::numeric_limits<long long>::max() - 9) / 10) return std::nullopt;
        v = v * 10 + (c - '0');
    }
    if (v < lo || v > hi) return std::nullopt;
    return v;
}

// Seconds, fractions allowed, as milliseconds; at least 1 ms, at most a day.
std::optional<int> seconds(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an old value would
    // look like a failure.
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    // end must reach the last character, which refuses "10s"; isfinite refuses "inf" and "nan",
    // which strtod itself accepts.
    if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(v)) return std::nullopt;
    if (v < 0.001 || v > 86400.0) return std::nullopt;
    // "2.5" becomes 2500. The range check above keeps the result between 1 and 86400000, so it
    // fits an int and a tiny timeout cannot round down to 0.
    return static_cast<int>(std::lround(v * 1000.0));
}

// Splits a bracketed address itself and leaves other forms to splitHostPort(). o is written only
// after both parts have passed, so a refused text leaves the earlier host and port in place.
bool parseListen(const std::string& text, RelayOptions& o) {
    std::string host;
    std::string port;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos) return false;
        // "[::1]:0" has its closing bracket at index 4, so the host is "::1", the rest is ":0" and
        // the port "0". Anything but a colon right after the bracket is refused.
        host = text.substr(1, close - 1);
        const std::string rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            port = rest.substr(1);
        }
    } else {
        const morvask::HostPort hp = morvask::splitHostPort(text, morvask::kRelayPort);
        host = hp.host;
        if (hp.port < 0 || hp.port > 65535) return false;
        // Back to text, so that both forms meet in the same port check below.
        port = std::to_string(hp.port);
    }
    if (host.empty()) host = "0.0.0.0";
    int p = morvask::kRelayPort;
    // "[::1]" and "[::1]:" both leave the port empty and get kRelayPort; "0" is not empty and
    // stays 0.
    if (!port.empty()) {
        const auto v = wholeNumber(port, 0, 65535);
        if (!v) return false;
        p = static_cast<int>(*v);
    }
    o.host = host;
    o.port = p;
    return true;
}

// A comma-separated list of numeric addresses, added to the trusted proxies.
bool parseProxies(const std::string& text, RelayOptions& o) {
    std::size_t start = 0;
    for (;;) {
        const auto comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const auto a = morvask::relay::parseHostAddress(item);
        if (!a) return false;
        o.trustedProxies.push_back(*a);
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}

// Gives back the exit status for a bad command line, so that main() can return the result
// directly.
int usageError(const std::string& what) {
    std::cerr << "morvask-relay: " << what << "\n" << "Try 'morvask-relay --help'.\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    RelayOptions o;
    // Options are taken from left to right. A repeated option replaces its earlier value, except
    // --proxy-from, which adds to the list. The relay starts only after the last one has been
    // read, so a bad option ends the program before it listens.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        std::string name = arg;
        // Absent when there was no "=", which is not the same as empty: "--state=" holds "" and
        // does not take the next argument.
        std::optional<std::string> value;
        if (arg.starts_with("--")) {
            // Only the first "=" splits, so "--state=a=b" names the file "a=b". Short options are
            // not split at all.
            if (const auto eq = arg.find('='); eq != std::string::npos) {
                name = arg.substr(0, eq);
                value = arg.substr(eq + 1);
            }
        }
        // A value given after "=" wins; otherwise this takes the next argument and moves i past
        // it, so that the loop does not read it as an option. Call it once per option, since a
        // second call could take another argument.
        auto need = [&]() -> std::optional<std::string> {
            if (value) return value;
            if (i + 1 < argc) return std::string(argv[++i]);
            return std::nullopt;
        };
        // Acts as soon as it is reached, so a bad option standing before it is still reported as
        // an error.
        if (name == "-h" || name == "--help") {
            std::cout << kUsage;
            return 0;
        }
        if (name == "-v" || name == "--verbose") {
            o.verbose = true;
        } else if (name == "-l" || name == "--listen") {
            const auto v = need();
            if (!v || !parseListen(*v, o)) return usageError("bad listen address: " + v.value_or(""));
        } else if (name == "--proxy-from") {
            const auto v = need();
            if (!v || !parseProxies(*v, o))
                return usageError("bad proxy-from: " + v.value_or("") + " (numeric IPv4 or IPv6 addresses, comma-separated)");
        } else if (name == "--hello-timeout" || name == "--drain-timeout") {
            const auto v = need();
            // A missing value and an unreadable one both end as nullopt here, so the one check
            // below covers both.
            const auto ms = v ? seconds(*v) : std::nullopt;
            if (!ms) return usageError("bad " + name.substr(2) + ": " + v.value_or("") + " (seconds, 0.001 to 86400)");
            (name == "--hello-timeout" ? o.helloTimeoutMs : o.drainTimeoutMs) = *ms;
        } else if (name == "--max-connections") {
            const auto v = need();
            const auto n = v ? wholeNumber(*v, 1, 100'000'000) : std::nullopt;
            if (!n) return usageError("bad max-connections: " + v.value_or(""));
            o.maxConnections = static_cast<std::size_t>(*n);
        } else if (name == "--max-parked") {
            const auto v = need();
            const auto n = v ? wholeNumber(*v, 1, 1'000'000) : std::nullopt;
            if (!n) return usageError("bad max-parked: " + v.value_or(""));
            o.maxParkedPerId = static_cast<std::size_t>(*n);
        } else if (name == "--state") {
            const auto v = need();
            if (!v || v->empty()) return usageError("bad state: a file name is needed");
            o.stateFile = *v;
        } else if (name == "--pairings-per-source" || name == "--claims-per-source" || name == "--max-claims") {
            const auto v = need();
            // Zero is let through, unlike for --max-connections and --max-parked, because here it
            // means no cap.
            const auto n = v ? wholeNumber(*v, 0, 1'000'000'000) : std::nullopt;
            if (!n) return usageError("bad " + name.substr(2) + ": " + v.value_or(""));
            (name == "--pairings-per-source" ? o.pairingsPerSource
             : name == "--claims-per-source" ? o.claimsPerSource
                                             : o.maxClaims) = static_cast<std::size_t>(*n);
        } else if (name == "--claim-interval") {
            const auto v = need();
            const auto ms = v ? seconds(*v) : std::nullopt;
            if (!ms) return usageError("bad claim-interval: " + v.value_or("") + " (seconds, 0.001 to 86400)");
            o.claimIntervalMs = *ms;
        } else if (name == "--max-per-source" || name == "--max-parked-per-source" || name == "--max-viewers-per-source") {
            const auto v = need();
            const auto n = v ? wholeNumber(*v, 0, 100'000'000) : std::nullopt;
            if (!n) return usageError("bad " + name.substr(2) + ": " + v.value_or(""));
            (name == "--max-per-source"          ? o.maxPerSource
             : name == "--max-parked-per-source" ? o.maxParkedPerSource
                                                 : o.maxViewersPerSource) = static_cast<std::size_t>(*n);
        } else if (name == "--pipe-size") {
            const auto v = need();
            // The upper bound, 1 << 30 or 1073741824, fits an int, so the cast below keeps the
            // value.
            const auto n = v ? wholeNumber(*v, 4096, 1 << 30) : std::nullopt;
            if (!n) return usageError("bad pipe-size: " + v.value_or("") + " (4096 to 1073741824)");
            o.pipeSize = static_cast<int>(*n);
        } else {
            // Shows arg rather than name, so that the message has the option as it was typed, with
            // any "=" part.
            return usageError("unknown option: " + arg);
        }
    }
    return morvask::relay::runRelay(o);
}
