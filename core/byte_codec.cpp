/*
 * Turns integers, raw bytes and strings into a flat little-endian byte sequence and back. Writers
 * append to one buffer and return themselves for chaining; readers move a shared position forward,
 * so fields must be read in the order they were written.
 */
#include "core/byte_codec.h"

#include "core/utf8.h"

namespace morvask {

ByteWriter& ByteWriter::u8(std::uint8_t v) {
    data.push_back(v);
    return *this;
}

ByteWriter& ByteWriter::i32(std::int32_t v) {
    // Shifting the unsigned form gives the two's complement bytes: -2 becomes FE FF FF FF.
    const auto u = static_cast<std::uint32_t>(v);
    for (int i = 0; i < 4; ++i) data.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
    return *this;
}

ByteWriter& ByteWriter::i64(std::int64_t v) {
    const auto u = static_cast<std::uint64_t>(v);
    for (int i = 0; i < 8; ++i) data.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
    return *this;
}

ByteWriter& ByteWriter::bytes(const std::uint8_t* p, std::size_t n) {
    data.insert(data.end(), p, p + n);
    return *this;
}

// The length goes out in groups of 7 bits, with 128 added while more follow: 300 gives 44 + 128 =
// AC, then 02. An empty string is the single byte 00.
ByteWriter& ByteWriter::string(std::string_view utf8) {
    std::uint64_t n = utf8.size();
    for (;;) {
        if (n < 128) {
            data.push_back(static_cast<std::uint8_t>(n));
            break;
        }
        data.push_back(static_cast<std::uint8_t>((n % 128) + 128));
        n /= 128;
    }
    data.insert(data.end(), utf8.begin(), utf8.end());
    return *this;
}

std::optional<std::uint8_t> ByteReader::u8() {
    if (remaining() < 1) return std::nullopt;
    return d_[p_++];
}

std::optional<std::int32_t> ByteReader::i32() {
    if (remaining() < 4) return std::nullopt;
    const std::int32_t v = readI32(d_.data(), p_);
    p_ += 4;
    return v;
}

std::optional<std::int64_t> ByteReader::i64() {
    if (remaining() < 8) return std::nullopt;
    std::uint64_t u = 0;
    for (int i = 0; i < 8; ++i) u |= static_cast<std::uint64_t>(d_[p_ + i]) << (8 * i);
    p_ += 8;
    return static_cast<std::int64_t>(u);
}

// A failed read may leave the position past the length bytes, so the reader can't be used to retry
// the field.
std::optional<std::string> ByteReader::string() {
    if (remaining() < 1) return std::nullopt;
    std::uint64_t len = 0;
    for (int i = 0;; ++i) {
        if (remaining() < 1) return std::nullopt;  // ran out inside the length: p_ is at the end
        const std::uint8_t b = d_[p_++];
        len |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) break;
        // Five groups hold at most 35 bits, so len can't overflow its 64 bits.
        if (i == 4) return std::nullopt;  // a fifth byte that still continues
    }
    // Checked before the cast and the read, so a huge announced length neither allocates nor reads
    // past the end.
    if (remaining() < len) return std::nullopt;
    std::string s = validUtf8(d_.data() + p_, static_cast<std::size_t>(len));
    p_ += static_cast<std::int64_t>(len);
    return s;
}

// Leaves the position at the end, so a second call returns an empty buffer.
Bytes ByteReader::rest() {
    Bytes out;
    if (remaining() > 0) out.assign(d_.begin() + p_, d_.end());
    p_ = static_cast<std::int64_t>(d_.size());
    return out;
}

std::int32_t readI32(const std::uint8_t* data, std::size_t offset) {
    const std::uint8_t* p = data + offset;
    // Each byte is widened to unsigned before its shift; as a plain int, a top byte of 0x80 or
    // more would not fit when shifted by 24.
    const std::uint32_t u = std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
                            (std::uint32_t(p[3]) << 24);
    return static_cast<std::int32_t>(u);
}

}  // namespace morvask
