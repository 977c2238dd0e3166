#pragma once
// The frame broadcast: one thread for all viewers of this computer, started
// when the first viewer arrives. While the screen changes, at most fifteen
// times a second, it captures the main display, finds the 64 × 64 tiles
// that changed since the last pass, and hands each viewer whose lane is free
// one JPEG of the rectangle around everything that changed since that
// viewer's last frame (the whole screen to a viewer whose needsFull is
// set). Each viewer's frames are written by its own lane (FrameLane), so a
// slow viewer skips passes instead of slowing the others. After a quiet
// moment the next change the server reports starts a pass at once. Pings
// keep quiet connections alive every 4 seconds.
//
// Threads: startBroadcast from any thread (a session's viewerAdd, the end of
// a run); broadcastLoop on the thread startBroadcast makes ("broadcast",
// started through the hooks' ThreadOwner), the only thread that captures
// and encodes frames; the lanes' "frame-send" threads (same owner, counted
// in broadcastThreads) write them. It reads hostPeers through snapshots. It stops when broadcastRunning is cleared (last viewer
// gone, sharing stopped), when no viewer is left, or when a newer run has
// started (each run has its number, SharingState::broadcastRun), so at most
// one run captures at a time.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/thread_owner.h"
#include "host/capturer.h"
#include "host/host_ui.h"
#include "host/sharing_state.h"

namespace morvask {

struct Broadcast {
    static constexpr auto kPassInterval = std::chrono::milliseconds(66);
    static constexpr auto kPingAfter = std::chrono::seconds(4);
    static constexpr auto kRetryWait = std::chrono::milliseconds(500);
    static constexpr int kGrabTries = 5;
    // Passes between comparisons of the whole picture where the server
    // reports its changes: a change it failed to report shows up at the
    // latest after this many passes (about 2 seconds).
    static constexpr int kFullCheckPasses = 30;

    using StatusLine = std::function<void(const HostStatus&)>;
    // Told on the broadcast thread after each pass that captured a picture:
    // the time the pass was busy (capture, comparison, encoding, sending;
    // without the pacing wait) and the frame bytes it sent.
    using PassObserver = std::function<void(std::chrono::nanoseconds busy, std::size_t bytesSent)>;
};

struct BroadcastHooks {
    // Puts noCapture, captureFailing or captureGone on the status line
    // (broadcast thread).
    Broadcast::StatusLine setStatus;
    Broadcast::PassObserver observe;
    // The display server went away: every viewer has been sent away (bye)
    // and the broadcast does not start again by itself. Broadcast thread.
    std::function<void()> displayLost;
    // Starts the broadcast threads. Required.
    ThreadOwner* threads = nullptr;
    // Opens the capture of each run; unset: X11 on DISPLAY.
    Capturer::Opener openCapture;
    // The desktop shared, named in what the status line says.
    DesktopKind desktop = DesktopKind::x11;
};

// Under peersLock: nothing if broadcastRunning is set, else sets it and
// numbers a new run. Then sets forceFull and starts a thread running
// broadcastLoop; when no thread can be had, clears broadcastRunning again.
void startBroadcast(const std::shared_ptr<SharingState>& state, BroadcastHooks hooks);
inline void startBroadcast(const std::shared_ptr<SharingState>& state, ThreadOwner& threads,
                           Broadcast::StatusLine setStatus, Broadcast::PassObserver observe = {}) {
    BroadcastHooks hooks;
    hooks.threads = &threads;
    hooks.setStatus = std::move(setStatus);
    hooks.observe = std::move(observe);
    startBroadcast(state, std::move(hooks));
}

// The broadcast thread's body for run number `run`. Returns when the run has
// ended, after restarting the broadcast if sharing is on, viewers remain and
// no newer run has started.
void broadcastLoop(const std::shared_ptr<SharingState>& state, const BroadcastHooks& hooks, std::uint64_t run);

// Waits until no broadcast thread is left or the time is up; true if none is.
bool waitBroadcastEnd(SharingState& state, std::chrono::milliseconds limit);

}  // namespace morvask
