/*
 * Names the owning byte buffer and copies text into and out of it unchanged.
 */
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morvask {

using Bytes = std::vector<std::uint8_t>;

inline Bytes toBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Zero bytes are kept and UTF-8 is not checked.
inline std::string toString(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace morvask
