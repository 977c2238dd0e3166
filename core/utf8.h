#pragma once
// UTF-8 decoding that never fails: every invalid sequence becomes U+FFFD.
#include <cstddef>
#include <cstdint>
#include <string>

namespace morvask {

std::string validUtf8(const std::uint8_t* data, std::size_t size);
inline std::string validUtf8(const std::string& s) {
    return validUtf8(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

}  // namespace morvask
