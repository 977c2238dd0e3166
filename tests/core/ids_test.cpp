/*
 * Checks how IDs are grouped for display, how ID-like text is told from an address, and how a port
 * is split off a host, with tables of input and expected result.
 */
#include <gtest/gtest.h>

#include "core/ids.h"

using namespace morvask;

TEST(FormatId, GroupsDigitsInThrees) {
    // Everything but digits is dropped first, then groups are cut from the left, so a remainder
    // stands last: ten digits end in a lone "0".
    const std::pair<const char*, const char*> cases[] = {
        {"123456789", "123 456 789"}, {"123-456-789", "123 456 789"}, {"1234", "123 4"},
        {"abc", ""},                  {"", ""},                       {"1234567890", "123 456 789 0"},
        {" 12 3", "123"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(formatId(in), out) << in;
}

TEST(IsIdLike, OnlyDigitsAndPlainSpaces) {
    // Only the kinds of character count, not the number of digits: three spaces pass, while the
    // empty text does not.
    const std::pair<const char*, bool> cases[] = {
        {"", false},   {"123 456 789", true}, {"123\t456", false}, {"12.3", false},
        {"   ", true}, {"123456789", true},   {"12a", false},
    };
    for (auto [in, want] : cases) EXPECT_EQ(isIdLike(in), want) << '"' << in << '"';
}

TEST(ShowId, FormatsOnlyIdLikeText) {
    // formatId would drop the dots and turn this address into "192 168 120".
    EXPECT_EQ(showId("192.168.1.20"), "192.168.1.20");
    EXPECT_EQ(showId("123456789"), "123 456 789");
    EXPECT_EQ(showId(""), "");
}

TEST(SplitHostPort, Table) {
    // Space around the whole text is trimmed. The port is split off only when there is a single
    // colon and a complete signed 64-bit number follows it; otherwise the whole text stays the
    // host, with the default port. The number is not held to the range of real ports, so -1 and
    // 99999 come through.
    struct Case {
        const char* in;
        HostPort want;
    } cases[] = {
        {"192.168.1.20", {"192.168.1.20", 7770}},
        {"192.168.1.20:8000", {"192.168.1.20", 8000}},
        {"  \t192.168.1.20:8000 ", {"192.168.1.20", 8000}},
        {"fe80::1", {"fe80::1", 7770}},
        {"[::1]:8000", {"[::1]:8000", 7770}},
        {"192.168.1.20:abc", {"192.168.1.20:abc", 7770}},
        {":8000", {"", 8000}},
        {"host:", {"host:", 7770}},
        {"host:+80", {"host", 80}},
        {"host:-1", {"host", -1}},
        {"host:+-1", {"host:+-1", 7770}},
        {"host:99999", {"host", 99999}},
        {"host:9223372036854775807", {"host", INT64_MAX}},
        {"host:-9223372036854775808", {"host", INT64_MIN}},
        {"host:9223372036854775808", {"host:9223372036854775808", 7770}},
        {"host:80 ", {"host", 80}},
        {"host: 80", {"host: 80", 7770}},
    };
    for (const auto& c : cases) EXPECT_EQ(splitHostPort(c.in, 7770), c.want) << c.in;
}
