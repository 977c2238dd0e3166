/*
 * Turns the session messages into payload bytes and back. Encoders append fields to a ByteWriter;
 * decoders of fixed layouts check the size once and then read at constant offsets, while those
 * holding strings go through a ByteReader and test its results before building the message.
 * Nothing in a payload names its fields, so each encoder and its decoder must keep the same order
 * and widths.
 */
#include "core/messages.h"

#include "core/byte_codec.h"

namespace morvask {

Bytes encodeFrame(const FrameHeader& h, std::span<const std::uint8_t> jpeg) {
    ByteWriter w;
    w.data.reserve(kFrameHeaderSize + jpeg.size());
    w.i32(h.W).i32(h.H).i32(h.x).i32(h.y).i32(h.w).i32(h.h).bytes(jpeg.data(), jpeg.size());
    // The data is a member of w, which a return would copy, picture included, without the move.
    return std::move(w.data);
}

std::optional<FrameView> decodeFrame(std::span<const std::uint8_t> p) {
    if (p.size() < kFrameHeaderSize) return std::nullopt;
    FrameView f;
    f.header = {readI32(p.data(), 0),  readI32(p.data(), 4),  readI32(p.data(), 8),
                readI32(p.data(), 12), readI32(p.data(), 16), readI32(p.data(), 20)};
    // A payload of exactly 24 bytes passes the check and gives an empty picture.
    f.jpeg = p.subspan(kFrameHeaderSize);
    return f;
}

Bytes encodeMouse(const MouseMsg& m) {
    return ByteWriter().u8(m.action).u8(m.button).i32(m.x).i32(m.y).i32(m.value).data;
}

std::optional<MouseMsg> decodeMouse(std::span<const std::uint8_t> p) {
    if (p.size() < kMouseSize) return std::nullopt;
    // Two single bytes come first, so the integers start at 2, 6 and 10 and the last ends at 14,
    // which is kMouseSize.
    return MouseMsg{p[0], p[1], readI32(p.data(), 2), readI32(p.data(), 6), readI32(p.data(), 10)};
}

Bytes encodeKey(const KeyMsg& k) { return ByteWriter().u8(k.down ? 1 : 0).i32(k.vk).data; }

std::optional<KeyMsg> decodeKey(std::span<const std::uint8_t> p) {
    if (p.size() < kKeySize) return std::nullopt;
    return KeyMsg{p[0] != 0, readI32(p.data(), 1)};
}

Bytes encodeQuality(std::uint8_t quality) { return Bytes{quality}; }

std::optional<std::uint8_t> decodeQuality(std::span<const std::uint8_t> p) {
    if (p.empty()) return std::nullopt;
    return p[0];
}

Bytes encodeResAck(const ResAckMsg& r) {
    return ByteWriter().u8(r.status).i32(r.width).i32(r.height).string(r.message).data;
}

std::optional<ResAckMsg> decodeResAck(std::span<const std::uint8_t> p) {
    ByteReader r(p.data(), p.size());
    const auto status = r.u8();
    const auto w = r.i32();
    const auto h = r.i32();
    auto text = r.string();
    // These test whether each read succeeded, not its value: a status or width of 0 is accepted.
    if (!status || !w || !h || !text) return std::nullopt;
    return ResAckMsg{*status, *w, *h, std::move(*text)};
}

Bytes encodeFileBegin(const FileBeginMsg& f) { return ByteWriter().string(f.name).i64(f.size).data; }

std::optional<FileBeginMsg> decodeFileBegin(std::span<const std::uint8_t> p) {
    ByteReader r(p.data(), p.size());
    auto name = r.string();
    const auto size = r.i64();
    if (!name || !size) return std::nullopt;
    return FileBeginMsg{std::move(*name), *size};
}

Bytes encodeClipFilesBegin(const ClipFilesBeginMsg& c) {
    ByteWriter w;
    // An empty list is written as count 0, which decodeClipFilesBegin refuses.
    w.i32(static_cast<std::int32_t>(c.files.size()));
    for (const auto& f : c.files) w.string(f.name).i64(f.size);
    return std::move(w.data);
}

std::optional<ClipFilesBeginMsg> decodeClipFilesBegin(std::span<const std::uint8_t> p, int maxCount) {
    ByteReader r(p.data(), p.size());
    const auto count = r.i32();
    if (!count || *count < 1 || *count > maxCount) return std::nullopt;
    ClipFilesBeginMsg c;
    for (std::int32_t i = 0; i < *count; ++i) {
        auto name = r.string();
        const auto size = r.i64();
        // A list cut short is refused whole: with a count of 3 and bytes for two files, the two
        // already read are dropped.
        if (!name || !size) return std::nullopt;
        c.files.push_back({std::move(*name), *size});
    }
    return c;
}

}  // namespace morvask
