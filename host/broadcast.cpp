#include "host/broadcast.h"

#include <algorithm>
#include <map>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/msg.h"
#include "host/frame_diff.h"
#include "host/frame_lane.h"
#include "session/peer.h"

namespace morvask {
namespace {

using Clock = std::chrono::steady_clock;

void closeAll(const std::vector<std::shared_ptr<HostViewer>>& viewers) {
    for (const auto& v : viewers)
        if (v->peer) v->peer->close();
}

// The viewers' lanes of one run, by viewer.
class Lanes {
public:
    explicit Lanes(ThreadOwner& owner) : owner_(owner) {}
    ~Lanes() {
        for (auto& [v, lane] : lanes_) lane->stop();
    }
    // Lanes for the viewers of `snap`, none for viewers gone.
    void follow(const std::vector<std::shared_ptr<HostViewer>>& snap) {
        for (auto it = lanes_.begin(); it != lanes_.end();) {
            const bool there = std::any_of(snap.begin(), snap.end(), [&](const auto& v) { return v.get() == it->first; });
            if (there) {
                ++it;
            } else {
                it->second->stop();
                it = lanes_.erase(it);
            }
        }
        for (const auto& v : snap) {
            if (lanes_.count(v.get()) || !v->peer) continue;
            if (auto lane = FrameLane::start(v->peer, owner_)) lanes_.emplace(v.get(), lane);
        }
    }
    FrameLane* of(const HostViewer& v) {
        auto it = lanes_.find(&v);
        return it == lanes_.end() ? nullptr : it->second.get();
    }
    // Idle lanes that handed over nothing for kPingAfter send a ping.
    void ping(FrameLane::Clock::time_point now) {
        for (auto& [v, lane] : lanes_)
            if (now - lane->lastOffer() >= Broadcast::kPingAfter && lane->idle()) lane->offer(Msg::ping, nullptr);
    }

private:
    ThreadOwner& owner_;
    std::map<const HostViewer*, std::shared_ptr<FrameLane>> lanes_;
};

enum class RunEnd {
    ended,         // stopped, no viewer left, a newer run, or capture failing for now
    cannotCapture, // no capture at all: every viewer has been sent away
    displayLost,   // the display server went away: every viewer has been sent away
};

// One run of the broadcast, from prepare to the end of its passes. After
// anything but `ended` the broadcast must not start again by itself.
RunEnd runPasses(SharingState& st, ThreadOwner& owner, const BroadcastHooks& hooks, std::uint64_t run) {
    const auto& setStatus = hooks.setStatus;
    const auto& observe = hooks.observe;
    auto current = [&] { return st.broadcastRunning && st.broadcastRun == run; };
    Capturer capturer = hooks.openCapture ? Capturer(hooks.openCapture) : Capturer();
    if (!capturer.prepare()) {
        if (setStatus) setStatus({.code = HostStatus::Code::noCapture, .desktop = hooks.desktop});
        closeAll(st.viewerSnapshot());
        return RunEnd::cannotCapture;
    }
    Lanes lanes(owner);
    st.forceFull = true;
    // The picture and the previous copy live in the capturer, which grabs
    // into its two buffers in turn: the previous copy is the last pass's
    // picture as it was, without copying it.
    int W = 0, H = 0;
    int sinceWholeGrab = 0;

    while (current()) {
        int tries = 0;
        std::optional<Grab> grab;
        std::vector<std::shared_ptr<HostViewer>> snap;
        Clock::time_point passStart;
        for (;;) {
            if (st.viewerCount() < 1) return RunEnd::ended;
            passStart = Clock::now();
            snap = st.viewerSnapshot();
            if (snap.empty()) return RunEnd::ended;
            lanes.follow(snap);
            lanes.ping(passStart);
            bool anyNeedsFull = false;
            for (const auto& v : snap) anyNeedsFull = anyNeedsFull || v->needsFull;
            // Only damage is refreshed between whole grabs; a whole grab
            // comes whenever a complete picture is due and now and then to
            // catch what the server did not report.
            const bool whole = st.forceFull || anyNeedsFull || sinceWholeGrab >= Broadcast::kFullCheckPasses;
            grab = capturer.grab(whole);
            if (grab) break;
            if (capturer.lost()) {
                if (setStatus) setStatus({.code = HostStatus::Code::captureGone, .desktop = hooks.desktop});
                closeAll(st.viewerSnapshot());
                if (hooks.displayLost) hooks.displayLost();
                return RunEnd::displayLost;
            }
            if (tries == Broadcast::kGrabTries - 1) {
                if (setStatus) setStatus({.code = HostStatus::Code::captureFailing, .desktop = hooks.desktop});
                return RunEnd::ended;
            }
            ++tries;
            std::this_thread::sleep_for(Broadcast::kRetryWait);
            if (!current()) return RunEnd::ended;
        }

        const BgrxView& pic = grab->picture;
        if (pic.width != W || pic.height != H) {
            W = pic.width;
            H = pic.height;
            st.forceFull = true;
            if (!grab->whole) {
                grab = capturer.grab(true);
                if (!grab || grab->picture.width != W || grab->picture.height != H) continue;
            }
        }
        sinceWholeGrab = grab->whole ? 0 : sinceWholeGrab + 1;

        // Compare where the picture was captured anew; elsewhere it equals
        // the previous one.
        PixelRect changed;
        if (st.forceFull.exchange(false)) changed = {0, 0, W, H};
        else changed = diffTiles(grab->picture, grab->previous, grab->whole ? nullptr : &grab->changed);

        // Each viewer whose lane is free gets everything that changed since
        // its last frame, from the newest picture; a busy one skips the pass
        // and keeps the change for later.
        // A complete picture encoded for one goes to every free viewer that
        // has nothing newer to get: it costs no encoding more.
        bool anyNeedsFull = false;
        for (const auto& v : snap) anyNeedsFull = anyNeedsFull || v->needsFull;
        std::size_t sent = 0;
        bool offered = false;
        FrameCache cache;
        for (const auto& v : snap) {
            FrameLane* lane = lanes.of(*v);
            if (!lane) continue;
            lane->pending = unite(lane->pending, changed);
            const bool full = v->needsFull;
            if ((!full && !anyNeedsFull && lane->pending.empty()) || !lane->idle()) continue;
            const PixelRect r = frameRect(full, lane->pending, W, H);
            auto payload = cache.get(grab->picture, r, v->quality);
            if (!payload) continue;
            const std::size_t size = payload->size();
            if (!lane->offer(Msg::frame, std::move(payload))) continue;
            sent += size;
            offered = true;
            lane->pending = {};
            if (full) v->needsFull = false;
        }

        const auto spent = Clock::now() - passStart;
        if (observe) observe(spent, sent);
        if (offered || !changed.empty()) {
            // The screen is changing: at most one pass per interval.
            if (spent < Broadcast::kPassInterval) std::this_thread::sleep_for(Broadcast::kPassInterval - spent);
        } else {
            // A quiet moment: the next change starts a pass as soon as the
            // server reports it; without one, a pass per interval serves
            // lanes that became free, pings and requests for a full frame.
            capturer.waitForChange(std::chrono::duration_cast<std::chrono::milliseconds>(Broadcast::kPassInterval));
        }
    }
    return RunEnd::ended;
}

}  // namespace

Broadcast::Broadcast(std::shared_ptr<SharingState> state) : state_(std::move(state)) {}

Broadcast::~Broadcast() {
    // No run may start again once this one has ended; threads_ then joins.
    threads_.close();
    stop();
}

void Broadcast::start(BroadcastHooks hooks) {
    std::uint64_t run;
    {
        std::lock_guard g(state_->peersLock);
        if (state_->broadcastRunning) return;
        state_->broadcastRunning = true;
        run = ++state_->broadcastRun;
    }
    state_->forceFull = true;
    const bool started = threads_.spawn("broadcast", [this, hooks, run] { loop(hooks, run); });
    if (!started) {
        // Closed (the program is ending) or out of threads.
        std::lock_guard g(state_->peersLock);
        if (state_->broadcastRun == run) state_->broadcastRunning = false;
    }
}

void Broadcast::stop() { state_->broadcastRunning = false; }

void Broadcast::close() { threads_.close(); }

void Broadcast::loop(const BroadcastHooks& hooks, std::uint64_t run) {
    // The capturer and the previous copy are gone once runPasses returns.
    const RunEnd end = runPasses(*state_, threads_, hooks, run);
    {
        std::lock_guard g(state_->peersLock);
        if (state_->broadcastRun != run) return;  // a newer run carries on
        state_->broadcastRunning = false;
    }
    if (end == RunEnd::ended && state_->sharing && state_->viewerCount() > 0) start(hooks);
}

}  // namespace morvask
