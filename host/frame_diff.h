#pragma once
// The pure parts of the frame broadcast: which 64 × 64 tiles changed, which
// rectangle each viewer gets, and the frame payloads of one pass, shared by
// viewers that need the same rectangle at the same quality.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/messages.h"
#include "platform/capture.h"
#include "platform/jpeg.h"

namespace morvask {

constexpr int kTile = 64;
constexpr std::size_t kFrameHeader = kFrameHeaderSize;

// Compares the tiles of `cur` with the same tiles of `prev` (a picture of
// the same size), row by row, stopping at the first row of a tile that
// differs. Only tiles that meet one of `areas` are compared; all tiles when
// `areas` is null. Returns the bounding rectangle of the changed tiles
// (empty when none changed); edge tiles are as wide and high as what is
// left.
PixelRect diffTiles(const BgrxView& cur, const BgrxView& prev, const std::vector<PixelRect>* areas);

// The rectangle a viewer gets this pass: the whole picture when it needs a
// complete one or when no tile changed, else the changed rectangle.
PixelRect frameRect(bool needsFull, const PixelRect& changed, int width, int height);

// The frame payload of the rectangle (encodeFrame).
Bytes framePayload(int width, int height, const PixelRect& r, const Bytes& jpeg);

// One pass's encodings, keyed by rectangle and quality ("x,y,w,h,q").
class FrameCache {
public:
    // The frame payload of `r` of the picture at `quality`, encoded on the
    // first request of the pass and shared afterwards; null when the
    // rectangle lies outside the picture or encoding fails (not remembered,
    // as the pass skips that viewer).
    std::shared_ptr<const Bytes> get(const BgrxView& picture, const PixelRect& r, int quality);
    int encodings() const { return encodings_; }

    static std::string key(const PixelRect& r, int quality);

private:
    std::map<std::string, std::shared_ptr<const Bytes>> entries_;
    int encodings_ = 0;
};

}  // namespace morvask
