/*
 * Receives a monitor's pictures from a PipeWire node and keeps a private copy of the newest one
 * for callers. connect() builds loop, context, core and stream, and starts the loop's thread last.
 * On that thread the format callback fixes the size, then the process callback hands the latest
 * waiting buffer to takeFrame(), which publishes a copy under the mutex with the next number.
 * Callers pass back the last number they saw to waitFrame() and copyNewest(). A broken stream or
 * connection ends in fail(), which wakes the waiters too.
 */
#include "platform/gnome/pipewire_stream.h"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace morvask::gnome {

struct PipeWireStream::Impl {
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    spa_hook coreListener{};
    spa_hook streamListener{};
    std::function<void()> onFailed;

    // The negotiated size; stream thread only.
    int width = 0, height = 0;
    bool streamed = false;  // reached "streaming" once: a later drop is a failure

    // Guards `newest` and `seq` between the stream's thread and the callers; `broken` is atomic,
    // so failed() reads it without the lock.
    mutable std::mutex m;
    std::condition_variable changed;
    Frame newest;            // under m
    std::uint64_t seq = 0;   // under m: the number of `newest`
    Frame spare;             // stream thread only: the next frame is copied here
    std::atomic<bool> broken{false};

    // Stream and core may both report the same breakdown; the exchange lets only the first call
    // through, so onFailed runs once.
    void fail() {
        if (broken.exchange(true)) return;
        {
            // Empty on purpose: a waiter that has just found `broken` false still holds the mutex
            // until it sleeps. Passing through the lock puts the notify after that moment;
            // otherwise the wake-up could be missed and the waiter would sleep out its limit.
            std::lock_guard g(m);
        }
        changed.notify_all();
        // Called with the mutex released, so the callback may use waitFrame() or copyNewest()
        // without deadlock.
        if (onFailed) onFailed();
    }

    void takeFrame(const spa_buffer* buf) {
        if (!buf || buf->n_datas < 1 || width < 1 || height < 1) return;
        const spa_data& d = buf->datas[0];
        if (!d.data || !d.chunk || d.chunk->size == 0 || (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED)) return;
        const std::size_t rowBytes = std::size_t(width) * 4;
        const std::size_t stride = d.chunk->stride > 0 ? std::size_t(d.chunk->stride) : rowBytes;
        // The max avoids a division by zero when maxsize is 0; the bounds check below then rejects
        // the buffer.
        const std::size_t offset = d.chunk->offset % std::max<std::uint32_t>(d.maxsize, 1);
        // The last row needs only its pixels, not its padding. With 1366 x 768 and stride 5504,
        // rowBytes is 5464 and the buffer must hold 5504 * 767 + 5464 = 4227032 bytes beyond the
        // offset.
        if (stride < rowBytes || offset + stride * std::size_t(height - 1) + rowBytes > d.maxsize) return;
        const auto* src = static_cast<const std::uint8_t*>(d.data) + offset;
        spare.width = width;
        spare.height = height;
        spare.pitch = rowBytes;
        spare.pixels.resize(rowBytes * std::size_t(height));
        if (stride == rowBytes) {
            std::memcpy(spare.pixels.data(), src, rowBytes * std::size_t(height));
        } else {
            for (int y = 0; y < height; ++y)
                std::memcpy(spare.pixels.data() + rowBytes * std::size_t(y), src + stride * std::size_t(y), rowBytes);
        }
        {
            std::lock_guard g(m);
            // The pixels were copied without the lock; only this constant-time swap holds it.
            // `spare` gets the previous frame's memory, which the next resize can reuse.
            std::swap(newest, spare);
            ++seq;
        }
        changed.notify_all();
    }
};

namespace {

using Impl = PipeWireStream::Impl;

void onProcess(void* data) {
    auto* s = static_cast<Impl*>(data);
    // Only the newest of the buffers waiting matters.
    pw_buffer* last = nullptr;
    while (pw_buffer* b = pw_stream_dequeue_buffer(s->stream)) {
        if (last) pw_stream_queue_buffer(s->stream, last);
        last = b;
    }
    if (!last) return;
    s->takeFrame(last->buffer);
    // Given back only after the copy: once queued, the producer may overwrite the buffer.
    pw_stream_queue_buffer(s->stream, last);
}

void onParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
    auto* s = static_cast<Impl*>(data);
    if (!param || id != SPA_PARAM_Format) return;
    std::uint32_t mediaType = 0, mediaSubtype = 0;
    if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
        mediaSubtype != SPA_MEDIA_SUBTYPE_raw)
        return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    s->width = int(info.size.width);
    s->height = int(info.size.height);
    // Buffers in memory we can map: no GPU buffers.
    std::uint8_t buffer[256];
    spa_pod_builder b{};
    spa_pod_builder_init(&b, buffer, sizeof buffer);
    const spa_pod* params[1];
    // dataType is a mask with one bit per memory type: MemPtr is 1 and MemFd is 2, giving 2 | 4 =
    // 6.
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
    pw_stream_update_params(s->stream, params, 1);
}

void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*) {
    auto* s = static_cast<Impl*>(data);
    if (state == PW_STREAM_STATE_STREAMING) s->streamed = true;
    // Unconnected counts as a failure only after streaming, because it is also the state a stream
    // begins in.
    if (state == PW_STREAM_STATE_ERROR || (state == PW_STREAM_STATE_UNCONNECTED && s->streamed)) s->fail();
}

void onCoreError(void* data, std::uint32_t id, int, int res, const char*) {
    // PipeWire itself went away (or refused us).
    if (id == PW_ID_CORE && (res == -EPIPE || res == -ECONNRESET)) static_cast<Impl*>(data)->fail();
}

pw_stream_events streamEvents() {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = onStateChanged;
    e.param_changed = onParamChanged;
    e.process = onProcess;
    return e;
}

pw_core_events coreEvents() {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.error = onCoreError;
    return e;
}

// The listeners keep pointers to these tables, so they must outlive every stream.
const pw_stream_events kStreamEvents = streamEvents();
const pw_core_events kCoreEvents = coreEvents();

}  // namespace

std::unique_ptr<PipeWireStream> PipeWireStream::connect(std::uint32_t nodeId, std::function<void()> onFailed,
                                                        std::string* why) {
    pw_init(nullptr, nullptr);
    auto impl = std::make_unique<Impl>();
    impl->onFailed = std::move(onFailed);
    impl->loop = pw_thread_loop_new("pw-capture", nullptr);
    if (!impl->loop) {
        if (why) *why = "PipeWire thread loop";
        return nullptr;
    }
    // From here on the destructor cleans up whatever was made.
    std::unique_ptr<PipeWireStream> s(new PipeWireStream(std::move(impl)));
    Impl& p = *s->impl_;
    pw_thread_loop_lock(p.loop);
    bool ok = false;
    p.context = pw_context_new(pw_thread_loop_get_loop(p.loop), nullptr, 0);
    if (p.context) p.core = pw_context_connect(p.context, nullptr, 0);
    if (p.core) {
        pw_core_add_listener(p.core, &p.coreListener, &kCoreEvents, &p);
        p.stream = pw_stream_new(p.core, "morvask-screen",
                                 pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                   PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    }
    if (p.stream) {
        pw_stream_add_listener(p.stream, &p.streamListener, &kStreamEvents, &p);
        std::uint8_t buffer[1024];
        spa_pod_builder b{};
        spa_pod_builder_init(&b, buffer, sizeof buffer);
        spa_rectangle defSize{1280, 800}, minSize{1, 1}, maxSize{16384, 16384};
        spa_fraction defRate{0, 1}, minRate{0, 1}, maxRate{1000, 1};
        const spa_pod* params[1];
        // In an enum choice the first value is the preferred one and the alternatives follow,
        // hence BGRx twice in a count of 3. Size and rate are ranges; the size actually agreed
        // arrives in onParamChanged.
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
            SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
            SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA),
            SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defSize, &minSize, &maxSize),
            SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&defRate, &minRate, &maxRate)));
        // MAP_BUFFERS provides the `data` pointer takeFrame() reads. Without the RT_PROCESS flag,
        // onProcess runs on the loop's thread like the other callbacks, so size and `spare` need
        // no lock.
        ok = pw_stream_connect(p.stream, PW_DIRECTION_INPUT, nodeId,
                               pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params,
                               1) == 0;
    }
    pw_thread_loop_unlock(p.loop);
    if (!ok || pw_thread_loop_start(p.loop) != 0) {
        if (why) *why = p.core ? "PipeWire akışına bağlanılamadı" : "PipeWire'a bağlanılamadı";
        return nullptr;
    }
    return s;
}

PipeWireStream::PipeWireStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Must not run on the loop's thread, as inside onFailed: the stop would join itself. The rest goes
// in reverse order of creation, and null checks cover a connect() that stopped half-way.
PipeWireStream::~PipeWireStream() {
    Impl& p = *impl_;
    // Stopping joins the loop's thread; nothing of ours runs after that.
    if (p.loop) pw_thread_loop_stop(p.loop);
    if (p.stream) {
        // Removed before the destroy, whose change to unconnected would otherwise reach fail() and
        // report an intended end as a failure.
        spa_hook_remove(&p.streamListener);
        pw_stream_destroy(p.stream);
    }
    if (p.core) {
        spa_hook_remove(&p.coreListener);
        pw_core_disconnect(p.core);
    }
    if (p.context) pw_context_destroy(p.context);
    if (p.loop) pw_thread_loop_destroy(p.loop);
}

bool PipeWireStream::waitFrame(std::uint64_t seen, std::chrono::milliseconds limit) {
    std::unique_lock lk(impl_->m);
    // A frame that arrived before the failure still counts: with seen 7, seq 8 and a broken stream
    // this returns true, and the next call with seen 8 returns false at once.
    return impl_->changed.wait_for(lk, limit, [&] { return impl_->seq > seen || impl_->broken; }) &&
           impl_->seq > seen;
}

std::uint64_t PipeWireStream::copyNewest(Frame& into, std::uint64_t seen) {
    std::lock_guard g(impl_->m);
    // Numbers may be skipped: with seen 4 and seq 7 the caller gets frame 7, and 5 and 6 are gone.
    if (impl_->seq <= seen || impl_->newest.pixels.empty()) return 0;
    const Frame& f = impl_->newest;
    into.width = f.width;
    into.height = f.height;
    into.pitch = f.pitch;
    into.pixels.assign(f.pixels.begin(), f.pixels.end());
    return impl_->seq;
}

bool PipeWireStream::failed() const { return impl_->broken; }

}  // namespace morvask::gnome
