/*
 * Formats digit groups for display and splits an address into host and port. Display text is first
 * checked for digits and spaces only, so a name passes through untouched. No state is shared, and
 * input that does not fit comes back in a fallback form, not as an error.
 */
#include "core/ids.h"

#include <charconv>

namespace morvask {

std::string formatId(std::string_view text) {
    std::string out;
    int digits = 0;
    for (char c : text) {
        if (c < '0' || c > '9') continue;
        // The space goes in before the digit that opens a new group, so none trails: "1234567"
        // gives "123 456 7".
        if (digits > 0 && digits % 3 == 0) out += ' ';
        out += c;
        ++digits;
    }
    return out;
}

bool isIdLike(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || c == ' ')) return false;
    return true;
}

// Text of spaces alone passes the check and comes out empty, as it holds no digits.
std::string showId(std::string_view text) { return isIdLike(text) ? formatId(text) : std::string(text); }

HostPort splitHostPort(std::string_view text, std::int64_t defaultPort) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    const std::string whole(text);

    const auto colon = text.find(':');
    // With a second colon, as in "::1", no port can be told apart, so all of it is the host.
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
        return {whole, defaultPort};
    std::string_view num = text.substr(colon + 1);
    if (num.empty()) return {whole, defaultPort};

    bool negative = false;
    // from_chars takes no plus sign, and no minus for an unsigned type, so one sign is removed by
    // hand.
    if (num.front() == '+' || num.front() == '-') {
        negative = num.front() == '-';
        num.remove_prefix(1);
    }
    if (num.empty() || num.front() == '+' || num.front() == '-') return {whole, defaultPort};
    // Parse the magnitude as unsigned so that the most negative value fits.
    std::uint64_t mag = 0;
    auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), mag);
    if (ec != std::errc() || end != num.data() + num.size()) return {whole, defaultPort};
    constexpr std::uint64_t kMaxPos = static_cast<std::uint64_t>(INT64_MAX);
    if (!negative && mag > kMaxPos) return {whole, defaultPort};
    // The negative side reaches one further: for a magnitude of 2^63, 0 - mag wraps to 2^63 again
    // and casts to INT64_MIN.
    if (negative && mag > kMaxPos + 1) return {whole, defaultPort};
    const std::int64_t port = negative ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
    return {std::string(text.substr(0, colon)), port};
}

}  // namespace morvask
