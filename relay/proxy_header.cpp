/*
 * Decides from the first bytes of a connection whether they hold a whole PROXY header, may still
 * become one, or cannot. parseProxyHeader() tells the versions apart by the first byte and passes
 * on to parseV1() or parseV2(), which answer through malformed(), incomplete() and complete().
 * Nothing is kept between calls, so the caller passes everything received so far each time and
 * parsing starts again from the first byte.
 */
#include "relay/proxy_header.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace morvask::relay {

namespace {

using Status = ProxyHeader::Status;

constexpr std::uint8_t kV2Signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::string_view kV1Prefix = "PROXY ";

ProxyHeader malformed(const char* problem) {
    ProxyHeader h;
    h.status = Status::malformed;
    h.problem = problem;
    return h;
}

// A fresh ProxyHeader already has the status incomplete.
ProxyHeader incomplete() { return ProxyHeader{}; }

ProxyHeader complete(std::size_t length, std::optional<ClientAddress> source) {
    ProxyHeader h;
    h.status = Status::complete;
    h.length = length;
    h.source = source;
    return h;
}

// Whether the available bytes agree with the start of `prefix`.
bool startsLike(std::span<const std::uint8_t> bytes, const std::uint8_t* prefix, std::size_t n) {
    // Comparing only what has arrived lets a short read pass: "PRO" agrees with "PROXY ", while
    // "PRX" does not.
    const std::size_t k = std::min(bytes.size(), n);
    return std::memcmp(bytes.data(), prefix, k) == 0;
}

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

ProxyHeader parseV2(std::span<const std::uint8_t> b) {
    if (b.size() < 16) return incomplete();
    const std::uint8_t version = b[12] >> 4;
    const std::uint8_t command = b[12] & 0x0F;
    if (version != 2) return malformed("unknown version of the binary header");
    if (command > 1) return malformed("unknown command in the binary header");
    const std::uint8_t family = b[13] >> 4;
    const std::uint8_t transport = b[13] & 0x0F;
    const std::size_t length = 16 + std::size_t{be16(&b[14])};
    // Checked before waiting for the rest: parseProxyHeader() cuts its input at kProxyHeaderMax,
    // so a longer header would stay incomplete for good. A length field of 1024 is still accepted,
    // 1025 is not.
    if (length > kProxyHeaderMax) return malformed("binary header too long");
    if (family > 3 || transport > 2) return malformed("unknown address family or transport");
    if (b.size() < length) return incomplete();
    if (command == 0) return complete(length, std::nullopt);  // LOCAL: the proxy's own connection

    const std::uint8_t* a = &b[16];
    const std::size_t room = length - 16;
    if (family == 1 || family == 2) {
        if (transport != 1) return malformed("binary header for a transport other than TCP");
        if (family == 1) {
            // Two 4-byte addresses and two 2-byte ports make 12, source before destination, which
            // puts the source port at offset 8. For IPv6 the sum is 2 * 16 + 2 * 2 = 36, with the
            // port at offset 32. Bytes beyond these are extensions, skipped but counted in length.
            if (room < 12) return malformed("IPv4 addresses cut short");
            return complete(length, ClientAddress::v4(a, be16(a + 8)));
        }
        if (room < 36) return malformed("IPv6 addresses cut short");
        return complete(length, ClientAddress::v6(a, be16(a + 32)));
    }
    if (family == 3 && room < 216) return malformed("local addresses cut short");
    return complete(length, std::nullopt);  // unspecified or AF_UNIX: no client address to name
}

// A decimal port: 1 to 5 digits, no leading zero, at most 65535.
std::optional<std::uint16_t> portOf(std::string_view t) {
    if (t.empty() || t.size() > 5 || (t.size() > 1 && t[0] == '0')) return std::nullopt;
    unsigned v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

// Splits off the next field up to a single space; nullopt when there is no
// space or the field is empty.
std::optional<std::string_view> field(std::string_view& rest) {
    const auto sp = rest.find(' ');
    // On failure rest stays as it was, so the calls after it fail too and parseV1() can check its
    // fields together.
    if (sp == std::string_view::npos || sp == 0) return std::nullopt;
    const std::string_view f = rest.substr(0, sp);
    rest.remove_prefix(sp + 1);
    return f;
}

bool addressOfFamily(std::string_view text, int af, std::uint8_t* out) {
    if (text.empty() || text.size() >= 46) return false;
    const std::string s(text);
    return ::inet_pton(af, s.c_str(), out) == 1;
}

ProxyHeader parseV1(std::span<const std::uint8_t> b) {
    // Bytes past 107 are not searched, so 107 bytes without a line end are malformed rather than
    // incomplete.
    const std::size_t avail = std::min(b.size(), kProxyV1Max);
    std::size_t end = 0;  // index of the CR of CR LF
    bool found = false;
    for (std::size_t i = 0; i < avail; ++i) {
        if (b[i] == '\n') {
            if (i == 0 || b[i - 1] != '\r') return malformed("text header line without CR LF");
            end = i - 1;
            found = true;
            break;
        }
        // A CR that is the last byte so far is left alone until a later call shows what follows
        // it.
        if (b[i] == '\r' && i + 1 < avail && b[i + 1] != '\n') return malformed("stray CR in the text header");
        if (b[i] == 0) return malformed("NUL byte in the text header");
    }
    if (!found) return avail >= kProxyV1Max ? malformed("text header longer than 107 bytes") : incomplete();

    std::string_view line(reinterpret_cast<const char*>(b.data()), end);
    // The caller has already matched the six bytes of "PROXY ", so the CR is at index 6 or later
    // and line covers the whole prefix.
    line.remove_prefix(kV1Prefix.size());
    const std::size_t length = end + 2;
    if (line.starts_with("UNKNOWN")) {
        // "UNKNOWN" may end the line or be followed by a space and text that is ignored;
        // "UNKNOWNX" is refused.
        if (line.size() > 7 && line[7] != ' ') return malformed("unknown protocol in the text header");
        return complete(length, std::nullopt);
    }
    std::string_view rest = line;
    const auto proto = field(rest);
    if (!proto || (*proto != "TCP4" && *proto != "TCP6")) return malformed("unknown protocol in the text header");
    const int af = *proto == "TCP4" ? AF_INET : AF_INET6;
    const auto src = field(rest);
    const auto dst = field(rest);
    const auto sport = field(rest);
    // The last field ends with the line, not with a space, so it is whatever remains; an extra
    // field after it makes portOf() refuse the whole.
    const std::string_view dport = rest;
    std::uint8_t srcBytes[16];
    std::uint8_t dstBytes[16];
    if (!src || !dst || !sport) return malformed("text header with missing fields");
    if (!addressOfFamily(*src, af, srcBytes) || !addressOfFamily(*dst, af, dstBytes))
        return malformed("bad address in the text header");
    const auto sp = portOf(*sport);
    if (!sp || !portOf(dport)) return malformed("bad port in the text header");
    return complete(length, af == AF_INET ? ClientAddress::v4(srcBytes, *sp) : ClientAddress::v6(srcBytes, *sp));
}

}  // namespace

ProxyHeader parseProxyHeader(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return incomplete();
    if (bytes.size() > kProxyHeaderMax) bytes = bytes.first(kProxyHeaderMax);
    if (bytes[0] == kV2Signature[0]) {
        if (!startsLike(bytes, kV2Signature, sizeof kV2Signature)) return malformed("no PROXY header");
        return parseV2(bytes);
    }
    if (!startsLike(bytes, reinterpret_cast<const std::uint8_t*>(kV1Prefix.data()), kV1Prefix.size()))
        return malformed("no PROXY header");
    // parseV1() strips the full prefix, so it must not be called before all of it has arrived.
    if (bytes.size() < kV1Prefix.size()) return incomplete();
    return parseV1(bytes);
}

}  // namespace morvask::relay
