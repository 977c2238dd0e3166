#pragma once
// The payload layout of every session message with a payload, in one place
// for both sides: an encoder and a decoder per message type (codes in
// core/msg.h). Integers are little-endian, strings as in ByteWriter.
//
// Decoders read what the other side sent and trust none of it: they return
// nullopt when the payload is too short or a string runs past its end, and
// otherwise hand back the values as sent (range checks belong to the reader
// that knows the limits). Longer payloads are read as far as the layout goes.
//
// Pure functions, any thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/bytes.h"

namespace morvask {

// frame (1), host to viewer: W, H (the remote screen), x, y, w, h (the
// rectangle, x and y from the top-left) as i32, then the JPEG of the rectangle.
struct FrameHeader {
    std::int32_t W = 0, H = 0, x = 0, y = 0, w = 0, h = 0;
    bool operator==(const FrameHeader&) const = default;
};
inline constexpr std::size_t kFrameHeaderSize = 24;
Bytes encodeFrame(const FrameHeader& h, std::span<const std::uint8_t> jpeg);
struct FrameView {
    FrameHeader header;
    std::span<const std::uint8_t> jpeg;  // points into the payload
};
// The header and a view of the JPEG bytes (possibly empty); the payload must
// outlive the view.
std::optional<FrameView> decodeFrame(std::span<const std::uint8_t> payload);

// mouse (2), viewer to host, 14 bytes: action, button, x, y, value.
struct MouseMsg {
    static constexpr std::uint8_t kMove = 0, kPress = 1, kRelease = 2, kWheel = 3;
    std::uint8_t action = 0;
    std::uint8_t button = 0;
    std::int32_t x = 0, y = 0;
    std::int32_t value = 0;  // wheel delta, 0 for the other actions
    bool operator==(const MouseMsg&) const = default;
};
inline constexpr std::size_t kMouseSize = 14;
Bytes encodeMouse(const MouseMsg& m);
std::optional<MouseMsg> decodeMouse(std::span<const std::uint8_t> payload);

// key (3), viewer to host, 5 bytes: down (any non-zero byte is down), VK.
struct KeyMsg {
    bool down = false;
    std::int32_t vk = 0;
    bool operator==(const KeyMsg&) const = default;
};
inline constexpr std::size_t kKeySize = 5;
Bytes encodeKey(const KeyMsg& k);
std::optional<KeyMsg> decodeKey(std::span<const std::uint8_t> payload);

// quality (8), viewer to host: one byte, the JPEG quality.
Bytes encodeQuality(std::uint8_t quality);
std::optional<std::uint8_t> decodeQuality(std::span<const std::uint8_t> payload);

// resolutionAck (17), host to viewer: status byte, width, height, message.
struct ResAckMsg {
    std::uint8_t status = 0;
    std::int32_t width = 0, height = 0;
    std::string message;
    bool operator==(const ResAckMsg&) const = default;
};
Bytes encodeResAck(const ResAckMsg& r);
std::optional<ResAckMsg> decodeResAck(std::span<const std::uint8_t> payload);

// fileBegin (5), either side: file name, size.
struct FileBeginMsg {
    std::string name;
    std::int64_t size = 0;
    bool operator==(const FileBeginMsg&) const = default;
};
Bytes encodeFileBegin(const FileBeginMsg& f);
std::optional<FileBeginMsg> decodeFileBegin(std::span<const std::uint8_t> payload);

// clipFilesBegin (13), either side: count, then name and size of each file.
struct ClipFilesBeginMsg {
    std::vector<FileBeginMsg> files;
    bool operator==(const ClipFilesBeginMsg&) const = default;
};
Bytes encodeClipFilesBegin(const ClipFilesBeginMsg& c);
// Also nullopt when the count is below 1 or above maxCount (nothing more is
// read then, so a huge count costs nothing).
std::optional<ClipFilesBeginMsg> decodeClipFilesBegin(std::span<const std::uint8_t> payload, int maxCount);

// clip (4): the text's UTF-8 bytes, no length. fileChunk (6), clipFilesChunk (14):
// raw bytes. bye, accept, deny, fileEnd, clipFilesEnd, requestFull, resolution, ping: empty (a
// received payload is ignored).

}  // namespace morvask
