#pragma once
// The video stream of one monitor, received from PipeWire: connected to the
// stream's node by its id, asking for 32-bit BGRx (or BGRA, whose fourth
// byte is ignored the same way) in shared memory. The compositor sends a
// frame only when the screen changed; every frame is the whole monitor.
// Each frame is copied out of the stream's buffer at once, so PipeWire gets
// its buffer back before the next frame, and the newest copy is kept.
//
// Threads: PipeWire's thread loop ("pw-capture"), owned by the stream,
// receives frames; every other call from any thread. The destructor
// disconnects, stops the loop and joins its thread; `onFailed` is not
// called after it returns.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace morvask::gnome {

struct Frame {
    std::vector<std::uint8_t> pixels;  // BGRX rows, `pitch` apart
    int width = 0;
    int height = 0;
    std::size_t pitch = 0;
};

class PipeWireStream {
public:
    // Starts receiving the node's frames. `onFailed` runs once, on the
    // stream's thread, when the stream breaks for good after it connected
    // (the node went away, PipeWire ended). Null when PipeWire cannot be
    // reached (`why` says so).
    static std::unique_ptr<PipeWireStream> connect(std::uint32_t nodeId, std::function<void()> onFailed,
                                                   std::string* why);
    ~PipeWireStream();
    PipeWireStream(const PipeWireStream&) = delete;
    PipeWireStream& operator=(const PipeWireStream&) = delete;

    // Waits until a frame newer than number `seen` has arrived (true), or
    // the stream failed, or `limit` passed (false).
    bool waitFrame(std::uint64_t seen, std::chrono::milliseconds limit);
    // Copies the newest frame into `into` (reusing its memory) when it is
    // newer than `seen`; its number, or 0 (and `into` untouched) when there
    // is nothing newer. Frames are numbered from 1.
    std::uint64_t copyNewest(Frame& into, std::uint64_t seen);
    bool failed() const;

    struct Impl;

private:
    explicit PipeWireStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace morvask::gnome
