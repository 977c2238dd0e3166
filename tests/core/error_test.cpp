/*
 * Checks what makes two ConnectionError values equal, namely the fault with its host and port but
 * not the system error, and that what() gives a non-empty ASCII phrase for the faults listed.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string_view>

#include "core/error.h"

using morvask::ConnectionError;
using morvask::ConnectionFault;

TEST(ConnectionError, ComparesByFaultAndAddress) {
    EXPECT_EQ(ConnectionError::closed(), ConnectionError::closed());
    EXPECT_NE(ConnectionError::closed(), ConnectionError::badData());
    EXPECT_EQ(ConnectionError::closed().fault(), ConnectionFault::closed);
    // The system's error is a detail: a reset is still a closed connection.
    const std::error_code reset(ECONNRESET, std::system_category());
    EXPECT_EQ(ConnectionError::closed(reset), ConnectionError::closed());
    EXPECT_EQ(ConnectionError::closed(reset).system(), reset);
    // An error_code is false when its value is 0, so this fault carries no system error.
    EXPECT_FALSE(ConnectionError::badData().system());
    EXPECT_EQ(ConnectionError::cannotConnect("a", 1), ConnectionError::cannotConnect("a", 1, reset));
    EXPECT_NE(ConnectionError::cannotConnect("a", 1), ConnectionError::cannotConnect("a", 2));
    EXPECT_NE(ConnectionError::cannotConnect("a", 1), ConnectionError::cannotConnect("b", 1));
    // Both get the same host, so a comparison of hosts alone would wrongly call them equal.
    EXPECT_NE(ConnectionError::cannotResolve("a"), ConnectionError::cannotConnect("a", 0));
    EXPECT_EQ(ConnectionError::cannotConnect("h", 7770).host(), "h");
    EXPECT_EQ(ConnectionError::cannotConnect("h", 7770).port(), 7770);
}

// what() is for logs: plain ASCII, never the user's words.
TEST(ConnectionError, WhatIsAPlainPhraseForLogs) {
    // The list is kept by hand: a fault added to the enum is checked here only once it is added to
    // this list too.
    for (auto f : {ConnectionFault::closed, ConnectionFault::badData, ConnectionFault::cannotResolve,
                   ConnectionFault::cannotConnect, ConnectionFault::noSecureRandom, ConnectionFault::hostOffline,
                   ConnectionFault::authenticationFailed, ConnectionFault::closedBeforeApproval,
                   ConnectionFault::refused, ConnectionFault::downgraded}) {
        const std::string_view what = ConnectionError(f).what();
        EXPECT_FALSE(what.empty());
        // Where char is signed, a byte such as 0xC3 is negative and would pass as less than 0x80
        // without the cast.
        for (char c : what) EXPECT_TRUE(static_cast<unsigned char>(c) < 0x80) << what;
    }
}
