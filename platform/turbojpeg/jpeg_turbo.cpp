#include <turbojpeg.h>

#include <algorithm>
#include <memory>

#include "platform/jpeg.h"

namespace morvask {
namespace {

struct HandleFree {
    void operator()(void* h) const { tjDestroy(h); }
};
using Handle = std::unique_ptr<void, HandleFree>;

struct BufferFree {
    void operator()(unsigned char* p) const { tjFree(p); }
};

// One compressor and one decompressor per thread, made on first use.
tjhandle compressor() {
    thread_local Handle h(tjInitCompress());
    return h.get();
}
Handle& decompressorHandle() {
    thread_local Handle h(tjInitDecompress());
    return h;
}
tjhandle decompressor() { return decompressorHandle().get(); }
// A decompressor that failed part-way through a header can be left in a
// state where every later call fails too (an image beyond libjpeg's size
// limit does this): after any failure the thread gets a fresh one.
void renewDecompressor() { decompressorHandle().reset(tjInitDecompress()); }

int tjSampling(ChromaSampling s) {
    switch (s) {
        case ChromaSampling::s444: return TJSAMP_444;
        case ChromaSampling::s422: return TJSAMP_422;
        case ChromaSampling::s420: return TJSAMP_420;
    }
    return TJSAMP_420;
}

}  // namespace

// From bench/jpeg_sampling (a desktop of text in several colours, window
// chrome and a photograph at 1920 x 1080; PSNR at equal byte counts): up to
// quality 30 the bytes buy more as luma detail and 4:2:0 wins; from 35 to 60
// halving chroma only horizontally (4:2:2) wins, as the colour edges of text
// start to show; from 65 on full chroma (4:4:4) wins by more and more.
ChromaSampling chromaFor(int quality) {
    if (quality < 35) return ChromaSampling::s420;
    if (quality < 65) return ChromaSampling::s422;
    return ChromaSampling::s444;
}

std::optional<Bytes> jpegData(const BgrxView& image, int quality) {
    return jpegData(image, quality, chromaFor(quality));
}

std::optional<Bytes> jpegData(const BgrxView& image, int quality, ChromaSampling sampling) {
    if (!image.pixels || image.width < 1 || image.height < 1 || image.pitch < std::size_t(image.width) * 4)
        return std::nullopt;
    tjhandle h = compressor();
    if (!h) return std::nullopt;
    // The output goes into a buffer kept per thread and grown to the
    // largest possible size once, instead of a fresh allocation of that size
    // per picture.
    thread_local std::unique_ptr<unsigned char, BufferFree> out;
    thread_local unsigned long capacity = 0;
    const unsigned long need = tjBufSize(image.width, image.height, tjSampling(sampling));
    if (need == static_cast<unsigned long>(-1)) return std::nullopt;
    if (need > capacity) {
        out.reset(tjAlloc(static_cast<int>(need)));
        capacity = out ? need : 0;
        if (!out) return std::nullopt;
    }
    unsigned char* dst = out.get();
    unsigned long size = capacity;
    const int rc = tjCompress2(h, image.pixels, image.width, static_cast<int>(image.pitch), image.height, TJPF_BGRX,
                               &dst, &size, tjSampling(sampling), std::clamp(quality, 1, 100), TJFLAG_NOREALLOC);
    if (rc != 0 || size == 0) return std::nullopt;
    return Bytes(dst, dst + size);
}

std::optional<JpegSize> jpegSize(const std::uint8_t* data, std::size_t size) {
    tjhandle h = decompressor();
    if (!h || !data || size == 0) return std::nullopt;
    int w = 0, ht = 0, samp = 0, cs = 0;
    if (tjDecompressHeader3(h, data, static_cast<unsigned long>(size), &w, &ht, &samp, &cs) != 0) {
        renewDecompressor();
        return std::nullopt;
    }
    if (w < 1 || ht < 1) return std::nullopt;
    return JpegSize{w, ht};
}

bool jpegDecode(const std::uint8_t* data, std::size_t size, std::uint8_t* dst, int width, int height,
                std::size_t pitch) {
    if (!dst || width < 1 || height < 1 || pitch < std::size_t(width) * 4) return false;
    auto s = jpegSize(data, size);
    if (!s || s->width != width || s->height != height) return false;
    if (tjDecompress2(decompressor(), data, static_cast<unsigned long>(size), dst, width, static_cast<int>(pitch),
                      height, TJPF_BGRX, 0) != 0) {
        renewDecompressor();
        return false;
    }
    return true;
}

}  // namespace morvask
