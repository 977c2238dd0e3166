#pragma once
// One viewer's lane of the frame broadcast: a thread of its own
// ("frame-send") that writes that viewer's frames and pings, so that a
// viewer on a slow link, or one that stopped reading, holds up nobody else.
//
// A lane holds at most one record: the broadcast offers the next one only
// when the lane is idle, and otherwise remembers, in `pending`, what changed
// on the screen since the last frame it handed over, so that the viewer
// gets the newest picture of everything it missed once its link can take
// it. Memory per viewer is one frame in flight, whatever the lag; the
// connection itself holds little unsent (the intake limits it), so a lane
// that is idle again means the link has taken nearly all of the last frame.
//
// A send that fails (the socket's send time-out of 15 seconds without
// progress, or a closed connection) closes the viewer's Peer; the lane then
// takes nothing more.
//
// Threads: offer, idle, stop and the broadcast-side fields are for the
// broadcast thread; the lane's own thread only sends. The thread holds the
// lane shared and ends after stop() once its current send returns; the
// owner it was started through (the Broadcast's) joins it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/bytes.h"
#include "core/thread_owner.h"
#include "platform/capture.h"

namespace morvask {

class Peer;

class FrameLane : public std::enable_shared_from_this<FrameLane> {
public:
    using Clock = std::chrono::steady_clock;

    // Null when no thread can be had.
    static std::shared_ptr<FrameLane> start(std::shared_ptr<Peer> peer, ThreadOwner& owner);
    ~FrameLane();

    // Whether the last record handed over has been written.
    bool idle() const;
    // Hands over one record when idle and not stopped; false otherwise.
    bool offer(std::uint8_t type, std::shared_ptr<const Bytes> payload);
    void stop();
    // When the last record was handed over (the lane's start at first).
    Clock::time_point lastOffer() const { return lastOffer_; }

    // Broadcast thread: what changed since the last frame handed over.
    PixelRect pending;

private:
    explicit FrameLane(std::shared_ptr<Peer> peer);
    void run();

    const std::shared_ptr<Peer> peer_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    bool busy_ = false;
    bool stop_ = false;
    std::uint8_t type_ = 0;
    std::shared_ptr<const Bytes> payload_;
    Clock::time_point lastOffer_;
};

// The smallest rectangle that holds both (either may be empty).
PixelRect unite(const PixelRect& a, const PixelRect& b);

}  // namespace morvask
