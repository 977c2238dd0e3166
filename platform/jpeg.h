#pragma once
// JPEG coding of BGRX pictures (4 bytes a pixel: blue, green, red, ignored).
//
// Both directions work in place on a larger picture: `pixels` points at the
// top-left pixel of the rectangle and `pitch` is the byte distance between
// rows of the larger picture, so a rectangle is coded without copying it out
// and decoded straight into its place on a canvas.
//
// Threads: any; each thread keeps its own coder.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/bytes.h"

namespace morvask {

struct BgrxView {
    const std::uint8_t* pixels = nullptr;
    int width = 0;
    int height = 0;
    std::size_t pitch = 0;
};

enum class ChromaSampling { s444, s422, s420 };

// The chroma subsampling used at a quality (see jpeg_turbo.cpp for why).
ChromaSampling chromaFor(int quality);

// A complete baseline JPEG file of the picture at quality 1..100 (values
// outside are clamped), with the subsampling of chromaFor. Absent when the
// picture is empty or encoding fails.
std::optional<Bytes> jpegData(const BgrxView& image, int quality);
// The same with an explicit subsampling (the benchmark compares them).
std::optional<Bytes> jpegData(const BgrxView& image, int quality, ChromaSampling sampling);

struct JpegSize {
    int width = 0;
    int height = 0;
};

// Width and height from the JPEG header; absent when it is not a JPEG.
std::optional<JpegSize> jpegSize(const std::uint8_t* data, std::size_t size);

// Decodes into the caller's BGRX rectangle of width × height at `dst`, rows
// `pitch` bytes apart. Fails (false, destination partly written at most)
// unless the JPEG is valid and of exactly that size.
bool jpegDecode(const std::uint8_t* data, std::size_t size, std::uint8_t* dst, int width, int height,
                std::size_t pitch);

}  // namespace morvask
