/*
 * Passes one record at a time from the broadcast to a thread that sends it. busy_ carries the
 * handshake: offer sets it together with the record, and run clears it once the send has ended.
 * stop_ ends the thread and is set by stop, or by run itself after a failed send.
 */
#include "host/frame_lane.h"

#include <algorithm>

#include "core/error.h"
#include "session/peer.h"

namespace morvask {

PixelRect unite(const PixelRect& a, const PixelRect& b) {
    // An empty rectangle must not take part in the minimum: {0, 0, 0, 0} with {100, 50, 20, 10}
    // would give {0, 0, 120, 60}.
    if (a.empty()) return b;
    if (b.empty()) return a;
    const int x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
    const int x1 = std::max(a.x + a.w, b.x + b.w), y1 = std::max(a.y + a.h, b.y + b.h);
    return {x0, y0, x1 - x0, y1 - y0};
}

FrameLane::FrameLane(std::shared_ptr<Peer> peer) : peer_(std::move(peer)), lastOffer_(Clock::now()) {}

FrameLane::~FrameLane() = default;

std::shared_ptr<FrameLane> FrameLane::start(std::shared_ptr<Peer> peer, ThreadOwner& owner) {
    std::shared_ptr<FrameLane> lane(new FrameLane(std::move(peer)));
    if (!owner.spawn("frame-send", [lane] { lane->run(); })) return nullptr;
    return lane;
}

bool FrameLane::idle() const {
    std::lock_guard g(m_);
    return !busy_ && !stop_;
}

bool FrameLane::offer(std::uint8_t type, std::shared_ptr<const Bytes> payload) {
    {
        std::lock_guard g(m_);
        if (busy_ || stop_) return false;
        busy_ = true;
        type_ = type;
        payload_ = std::move(payload);
    }
    lastOffer_ = Clock::now();
    cv_.notify_all();
    return true;
}

void FrameLane::stop() {
    {
        std::lock_guard g(m_);
        stop_ = true;
    }
    cv_.notify_all();
}

void FrameLane::run() {
    std::unique_lock lk(m_);
    for (;;) {
        cv_.wait(lk, [&] { return stop_ || busy_; });
        // busy_ decides, not stop_: a record accepted before stop() is still sent.
        if (!busy_) return;  // stopped with nothing to send
        const std::uint8_t type = type_;
        std::shared_ptr<const Bytes> payload = std::move(payload_);
        // The send may block for long, so it runs unlocked; idle, offer and stop stay quick
        // meanwhile.
        lk.unlock();
        bool failed = false;
        try {
            peer_->ch->send(type, payload ? std::span<const std::uint8_t>(*payload) : std::span<const std::uint8_t>());
        } catch (const ConnectionError&) {
            failed = true;
        }
        payload.reset();
        if (failed) peer_->close();
        lk.lock();
        busy_ = false;
        // Set under the same lock as busy_ = false, so no offer slips in between after a failure.
        if (failed) stop_ = true;
        if (stop_) return;
    }
}

}  // namespace morvask
