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
// Threads: the Broadcast owns its threads. start() from any thread (a
// session's viewerAdd, the end of a run) makes the "broadcast" thread, the
// only one that captures and encodes frames; each run's lanes have their
// "frame-send" threads (host/frame_lane.h), which write them. Both kinds are
// started through the Broadcast's own ThreadOwner. A run reads hostPeers
// through snapshots and stops when broadcastRunning is cleared (stop(), last
// viewer gone), when no viewer is left, or when a newer run has started
// (each run has its number, SharingState::broadcastRun), so at most one run
// captures at a time; its lanes stop with it. The destructor stops the run
// and joins every thread; the state is held shared by the Broadcast.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/thread_owner.h"
#include "host/capturer.h"
#include "host/host_ui.h"
#include "host/sharing_state.h"

namespace morvask {

struct BroadcastHooks {
    // Puts noCapture, captureFailing or captureGone on the status line
    // (broadcast thread).
    std::function<void(const HostStatus&)> setStatus;
    // Told on the broadcast thread after each pass that captured a picture:
    // the time the pass was busy (capture, comparison, encoding, sending;
    // without the pacing wait) and the frame bytes it sent.
    std::function<void(std::chrono::nanoseconds busy, std::size_t bytesSent)> observe;
    // The display server went away: every viewer has been sent away (bye)
    // and the broadcast does not start again by itself. Broadcast thread.
    std::function<void()> displayLost;
    // Opens the capture of each run; unset: X11 on DISPLAY.
    Capturer::Opener openCapture;
    // The desktop shared, named in what the status line says.
    DesktopKind desktop = DesktopKind::x11;
};

class Broadcast {
public:
    static constexpr auto kPassInterval = std::chrono::milliseconds(66);
    static constexpr auto kPingAfter = std::chrono::seconds(4);
    static constexpr auto kRetryWait = std::chrono::milliseconds(500);
    static constexpr int kGrabTries = 5;
    // Passes between comparisons of the whole picture where the server
    // reports its changes: a change it failed to report shows up at the
    // latest after this many passes (about 2 seconds).
    static constexpr int kFullCheckPasses = 30;

    using StatusLine = decltype(BroadcastHooks::setStatus);
    using PassObserver = decltype(BroadcastHooks::observe);

    explicit Broadcast(std::shared_ptr<SharingState> state);
    // Stops the run and joins every thread of the broadcast.
    ~Broadcast();
    Broadcast(const Broadcast&) = delete;
    Broadcast& operator=(const Broadcast&) = delete;

    // Under peersLock: nothing if broadcastRunning is set, else sets it and
    // numbers a new run. Then sets forceFull and starts a thread running the
    // run; when no thread can be had (or after close()), clears
    // broadcastRunning again.
    void start(BroadcastHooks hooks);
    void start(StatusLine setStatus, PassObserver observe = {}) {
        BroadcastHooks hooks;
        hooks.setStatus = std::move(setStatus);
        hooks.observe = std::move(observe);
        start(std::move(hooks));
    }
    // Tells the run to end (clears broadcastRunning); its lanes stop with
    // it. Returns at once.
    void stop();
    // From now on start() starts nothing (the program is ending).
    void close();

    // Threads of the broadcast (the run and its lanes) still running.
    std::size_t running() const { return threads_.running(); }
    // Waits until no thread of the broadcast is left or the time is up;
    // true if none is.
    bool waitEnd(std::chrono::milliseconds limit) { return threads_.waitAll(limit); }
    // Calls `done` once no thread of the broadcast runs (after close()).
    void whenAllEnded(std::function<void()> done) { threads_.whenAllEnded(std::move(done)); }

private:
    // The broadcast thread's body for run number `run`. Returns when the run
    // has ended, after starting a new one if sharing is on, viewers remain
    // and no newer run has started.
    void loop(const BroadcastHooks& hooks, std::uint64_t run);

    const std::shared_ptr<SharingState> state_;
    // Last: destroyed (joined) first, while what its threads use exists.
    ThreadOwner threads_;
};

}  // namespace morvask
