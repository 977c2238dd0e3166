#include "host/broadcast.h"

#include <pthread.h>

#include <thread>
#include <vector>

#include "core/error.h"
#include "core/msg.h"
#include "host/frame_diff.h"
#include "session/peer.h"

namespace morvask {
namespace {

using Clock = std::chrono::steady_clock;

void closeAll(const std::vector<std::shared_ptr<HostViewer>>& viewers) {
    for (const auto& v : viewers)
        if (v->peer) v->peer->close();
}

void pingAll(const std::vector<std::shared_ptr<HostViewer>>& viewers) {
    for (const auto& v : viewers) {
        try {
            v->peer->ch->send(Msg::ping, Bytes{});
        } catch (const VurError&) {
            // The session's receive loop or the next frame notices.
        }
    }
}

// One run of the broadcast, from prepare to the end of its passes. False
// when the display cannot be captured at all: every viewer has then been
// sent away and the broadcast must not start again by itself.
bool runPasses(SharingState& st, const Broadcast::StatusLine& setStatus, const Broadcast::PassObserver& observe) {
    Capturer capturer;
    if (!capturer.prepare()) {
        if (setStatus) setStatus(Broadcast::kNoDisplay);
        closeAll(st.viewerSnapshot());
        return false;
    }
    auto lastPing = Clock::now();
    st.forceFull = true;
    // The picture and the previous copy live in the capturer, which grabs
    // into its two buffers in turn: the previous copy is the last pass's
    // picture as it was, without copying it.
    int W = 0, H = 0;
    int sinceWholeGrab = 0;

    while (st.broadcastRunning) {
        int tries = 0;
        std::optional<Grab> grab;
        std::vector<std::shared_ptr<HostViewer>> snap;
        Clock::time_point passStart;
        for (;;) {
            if (st.viewerCount() < 1) return true;
            passStart = Clock::now();
            snap = st.viewerSnapshot();
            if (snap.empty()) return true;
            if (passStart - lastPing >= Broadcast::kPingAfter) {
                pingAll(snap);
                lastPing = Clock::now();
            }
            bool anyNeedsFull = false;
            for (const auto& v : snap) anyNeedsFull = anyNeedsFull || v->needsFull;
            // Only damage is refreshed between whole grabs; a whole grab
            // comes whenever a complete picture is due and now and then to
            // catch what the server did not report.
            const bool whole = st.forceFull || anyNeedsFull || sinceWholeGrab >= Broadcast::kFullCheckPasses;
            grab = capturer.grab(whole);
            if (grab) break;
            if (tries == Broadcast::kGrabTries - 1) {
                if (setStatus) setStatus(Broadcast::kGrabFailed);
                return true;
            }
            ++tries;
            std::this_thread::sleep_for(Broadcast::kRetryWait);
            if (!st.broadcastRunning) return true;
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

        bool anyNeedsFull = false;
        for (const auto& v : snap) anyNeedsFull = anyNeedsFull || v->needsFull;
        std::size_t sent = 0;
        if (anyNeedsFull || !changed.empty()) {
            FrameCache cache;
            for (const auto& v : snap) {
                const PixelRect r = frameRect(v->needsFull, changed, W, H);
                auto payload = cache.get(grab->picture, r, v->quality);
                if (!payload) continue;
                try {
                    v->peer->ch->send(Msg::frame, *payload);
                    sent += payload->size();
                    v->needsFull = false;
                    lastPing = Clock::now();
                } catch (const VurError&) {
                    v->peer->close();
                }
            }
        }

        const auto spent = Clock::now() - passStart;
        if (observe) observe(spent, sent);
        if (spent < Broadcast::kPassInterval) std::this_thread::sleep_for(Broadcast::kPassInterval - spent);
    }
    return true;
}

}  // namespace

void startBroadcast(const std::shared_ptr<SharingState>& state, Broadcast::StatusLine setStatus,
                    Broadcast::PassObserver observe) {
    {
        std::lock_guard g(state->peersLock);
        if (state->broadcastRunning) return;
        state->broadcastRunning = true;
    }
    state->forceFull = true;
    ++state->broadcastThreads;
    std::thread([state, setStatus = std::move(setStatus), observe = std::move(observe)] {
        pthread_setname_np(pthread_self(), "broadcast");
        broadcastLoop(state, setStatus, observe);
        --state->broadcastThreads;
    }).detach();
}

void broadcastLoop(const std::shared_ptr<SharingState>& state, const Broadcast::StatusLine& setStatus,
                   const Broadcast::PassObserver& observe) {
    // The capturer and the previous copy are gone once runPasses returns.
    const bool mayRestart = runPasses(*state, setStatus, observe);
    state->broadcastRunning = false;
    if (mayRestart && state->sharing && state->viewerCount() > 0) startBroadcast(state, setStatus, observe);
}

bool waitBroadcastEnd(SharingState& state, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (state.broadcastThreads > 0) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace morvask
