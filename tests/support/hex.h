#pragma once
// Hex texts of test vectors, and the fault of the ConnectionError an operation throws.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/error.h"

namespace morvask::test {

inline Bytes unhex(std::string_view h) {
    auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    Bytes out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(nib(h[i]) * 16 + nib(h[i + 1])));
    return out;
}

inline std::string hex(const Bytes& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (auto c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// The fault of the ConnectionError fn throws; a test failure when it throws
// none.
template <class F>
std::optional<ConnectionFault> faultOf(F&& fn) {
    try {
        fn();
    } catch (const ConnectionError& e) {
        return e.fault();
    }
    ADD_FAILURE() << "no ConnectionError";
    return std::nullopt;
}

}  // namespace morvask::test
