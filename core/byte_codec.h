#pragma once
// Little-endian payload codec of the session messages. Writers never fail;
// every read that runs short returns nullopt, and the caller then treats the
// whole payload as malformed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace morvask {

class ByteWriter {
public:
    ByteWriter() = default;
    explicit ByteWriter(Bytes initial) : data(std::move(initial)) {}

    ByteWriter& u8(std::uint8_t v);
    ByteWriter& i32(std::int32_t v);
    ByteWriter& i64(std::int64_t v);
    ByteWriter& bytes(const std::uint8_t* p, std::size_t n);
    ByteWriter& bytes(const Bytes& b) { return bytes(b.data(), b.size()); }
    // Variable-length UTF-8 byte count (7 bits a byte, low group first), then the bytes.
    ByteWriter& string(std::string_view utf8);

    Bytes data;
};

class ByteReader {
public:
    explicit ByteReader(Bytes d) : d_(std::move(d)) {}
    ByteReader(const std::uint8_t* p, std::size_t n) : d_(p, p + n) {}

    std::optional<std::uint8_t> u8();
    std::optional<std::int32_t> i32();
    std::optional<std::int64_t> i64();
    // Invalid UTF-8 is decoded with replacement characters, never refused.
    std::optional<std::string> string();
    // All bytes from the position to the end.
    Bytes rest();

    std::int64_t position() const { return p_; }
    std::size_t remaining() const { return p_ >= static_cast<std::int64_t>(d_.size()) ? 0 : d_.size() - p_; }

private:
    Bytes d_;
    std::int64_t p_ = 0;
};

// The little-endian i32 at offset; the caller has checked the four bytes exist.
std::int32_t readI32(const std::uint8_t* data, std::size_t offset);
inline std::int32_t readI32(const Bytes& b, std::size_t offset) { return readI32(b.data(), offset); }

}  // namespace morvask
