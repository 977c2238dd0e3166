#pragma once
// The sharing side of the program without any window: turning sharing on and
// off, admitting connections (password handshake, failed-attempt penalty,
// password rotation, approval), serving each admitted viewer, and the
// displays that follow. The desktop program and the headless host both run
// it; it reaches the user through HostUi.
//
// Threads (the sharing side's part of the program's table, core/thread_table.h):
//   user interface   toggleShare, stopShare, kickHost, sendFileHost,
//                    newPassword, hostEnded (through `dispatch`)
//   "intake-loop"    the door of intake (host/intake_door.h), one per period
//                    of sharing: accepts direct connections, takes the
//                    relay's from the slots, sends each its hello and waits
//                    for its first answer, without a thread per connection
//   "relay-slot" x6  relay slots (host/relay_slots.h); each hands a paired
//                    connection to the door and parks again at once
//   "intake"         one per connection whose first answer has arrived and
//                    whose source's budget lets it be evaluated: the rest of
//                    the handshake, the approval, then that viewer's session
//                    (receive loop, handler, injection)
//   "broadcast"      the frame broadcast (host/broadcast.h), while viewers
//                    are connected, and its lanes' "frame-send" threads
//   "file-send"      one per file sent to a viewer (and the Peers' own file
//                    senders and send workers), through the options'
//                    ThreadOwner
//   gate timer       closes connections whose handshake ran out of time and
//                    serves failed attempts' delays
// The engine's services own their threads: the broadcast, then the relay
// slots, then the intake (the door and the intake threads) are made in that
// order, and stopped and joined in the reverse order. stopShare wakes them
// all: the listener is shut down and the door stopped, connections in their
// handshake and every viewer's connection (with bye) are closed, the relay
// connections are closed and the broadcast is told to stop. The destructor
// does the same (without a word to the user) and joins every thread of the
// services; so no thread of theirs may hold the engine shared, and the
// engine must not be destroyed on one of them. Quitting: close() and
// whenAllEnded() (or waitAll()) once sharing has been stopped.
//
// The display server going away (X server ended, GNOME's compositor or its
// remote-desktop session ended) while sharing: the engine stops sharing (bye
// to every viewer), shows lostStatus() and calls
// HostUi::displayLost, once per period of sharing. A desktop that watches
// for its loss by itself (GNOME) tells the engine even while no viewer is
// connected.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/handover.h"
#include "core/ids.h"
#include "core/machine_key.h"
#include "core/thread_owner.h"
#include "host/attempt_budget.h"
#include "host/attempt_log.h"
#include "host/attempt_queue.h"
#include "host/broadcast.h"
#include "host/held_modifiers.h"
#include "host/host_ui.h"
#include "host/intake_door.h"
#include "host/intake_gate.h"
#include "host/password_rotation.h"
#include "host/relay_slots.h"
#include "host/sharing_state.h"
#include "platform/clipboard.h"
#include "platform/desktop.h"
#include "platform/dispatch.h"
#include "session/clip_sets.h"
#include "session/clipboard_origin.h"

namespace morvask {

class Injector;
class SecureChannel;

struct SharingOptions {
    int port = kPort;  // direct listener
    // Connections that may wait at the door for their first answer, from one
    // source and in all, and how long one may take to answer the hello (see
    // IntakeDoor).
    std::size_t maxWaitingPerSource = 8;
    std::size_t maxWaiting = 512;
    std::chrono::milliseconds firstAnswerDeadline{5000};
    // Answered connections of one source that may be in the rest of their
    // handshake at once, and the time one handshake may take in all,
    // counted from the hello.
    std::size_t maxPendingHandshakes = 64;
    std::chrono::milliseconds handshakeDeadline{15000};
    // Intake threads (handshake, penalty, approval) beyond which answered
    // connections are closed at once; sessions do not count.
    int maxIntakeThreads = 256;
    // Whether the unattended password may admit viewers (normally the
    // "unattended" preference, read at each connection).
    std::function<bool()> unattendedEnabled;
    // Whether anybody can answer the approval question; without, a viewer who
    // proves the one-time password is refused with deny.
    bool canAskApproval = true;
    // Failed attempts' connections held open for their delay at once; beyond
    // this the one due soonest is closed early (see IntakeGate).
    std::size_t maxHeldForDelay = 256;
    // Serves a failed attempt's delay and then closes the connection. Unset:
    // the connection is closed after the delay by the gate's timer.
    std::function<void(std::shared_ptr<Sock>, std::chrono::seconds)> penalty;
    // The budget of evaluated password proofs per source (AttemptBudget):
    // the first `attemptBurst` at once, then one per `attemptInterval`.
    int attemptBurst = 5;
    std::chrono::milliseconds attemptInterval{1000};
    // The evaluations of all sources together (AttemptQueue): `evaluationBurst`
    // at once, then one per `evaluationInterval`, so that an hour of guessing
    // at the most this allows (910 evaluations) hits the one-time password
    // with a chance under one in a thousand; an attempt waits at most
    // `evaluationMaxWait` for its turn.
    int evaluationBurst = 10;
    std::chrono::milliseconds evaluationInterval{4000};
    std::chrono::milliseconds evaluationMaxWait{10000};
    // Failed attempts replace the one-time password after every fifth, but
    // only once they have gone on for this long (PasswordRotation).
    std::chrono::milliseconds rotationSpacing{600'000};
    // Where failed attempts are recorded; unset: standard error.
    std::function<void(const std::string&)> attemptLogSink;
    // The desktop that is shared (platform/desktop.h). Null: X11 on DISPLAY.
    // The engine takes the desktop's loss handler (Desktop::onLoss).
    std::shared_ptr<Desktop> desktop;
    // Makes each session's injector, given the engine's held modifiers.
    // Unset: the desktop's input.
    std::function<std::unique_ptr<Injector>(HeldModifiers&)> makeInjector;
    // Run the relay slots (the relay address is Store::relayAddress()).
    bool relaySlots = true;
    // The relay slots' machine key, made once per period of sharing; unset:
    // MachineKey::loadOrCreate (the Secret Service).
    std::function<std::shared_ptr<const MachineKey>()> machineKey;
    // Starts the viewers' Peers' threads (send workers, file senders) and
    // the file-send threads, and must outlive the engine. Required.
    ThreadOwner* threads = nullptr;
    // Keeps the clipboard file sets the viewers send (session/clip_sets.h):
    // the program's own, which it empties when it stops; must outlive the
    // engine. Null: the engine keeps its own (a test that does not look at
    // them).
    ClipSets* clipSets = nullptr;
};

class SharingEngine : public std::enable_shared_from_this<SharingEngine> {
public:
    static constexpr int kQualityMin = 10, kQualityMax = 95;
    static constexpr int kPenaltyMax = 30;     // seconds
    static constexpr int kRotateEvery = 5;     // failed attempts (see rotationSpacing)

    // `clipboard` may be null (no clipboard sync).
    static std::shared_ptr<SharingEngine> create(std::shared_ptr<SharingState> state, std::shared_ptr<HostUi> ui,
                                                 std::shared_ptr<UiDispatch> dispatch,
                                                 std::shared_ptr<Clipboard> clipboard, SharingOptions options = {});
    ~SharingEngine();

    const std::shared_ptr<SharingState>& state() const { return state_; }
    const std::shared_ptr<Desktop>& desktop() const { return desktop_; }
    // The status line after the desktop went away, for why it last did.
    HostStatus lostStatus() const;

    // User-interface thread.
    void toggleShare();
    void stopShare();
    void kickHost();
    void sendFileHost();
    void newPassword();
    void hostEnded();

    // Any thread: a connection for intake (the relay slots hand theirs over
    // here); `address` is the viewer's when known. Takes `sock` and returns
    // at once: the door greets it and waits for its answer.
    void handleIncoming(std::shared_ptr<Sock> sock, const std::string& who, bool viaRelay,
                        const std::string& address = {});
    // The intake's thread, once accept has been sent; `unattended`: let in
    // with the unattended password.
    void runHostSession(std::shared_ptr<SecureChannel> ch, const std::string& who, bool viaRelay,
                        bool unattended = false);

    // Any thread: the display server went away. Stops sharing on the
    // user-interface thread and says so; once per period of sharing.
    void displayLost();

    // Any thread.
    std::size_t viewerCount();
    std::vector<std::shared_ptr<HostViewer>> viewerSnapshot();
    void viewerAdd(const std::shared_ptr<HostViewer>& hv);
    void viewerRemove(const std::shared_ptr<HostViewer>& hv);

    // The resolutionAck payload for a display of this size.
    static Bytes resAckPayload(int width, int height);

    IntakeGate& gate() { return gate_; }
    AttemptBudget& budget() { return budget_; }
    AttemptQueue& queue() { return queue_; }
    // Connections in their handshake now: waiting at the door for their
    // first answer, or in the rest of it.
    std::size_t pendingHandshakes() const;

    // The services (see above).
    Broadcast& broadcast() { return broadcast_; }
    RelaySlots& relaySlots() { return relaySlots_; }
    // Threads of the services running now, in all.
    std::size_t running() const;
    // From now on the services start no thread (the program is ending);
    // sharing cannot be turned on again.
    void close();
    // Waits until no thread of the services is left, at most `timeout` in
    // all; true when none is. Not from a thread of the services.
    bool waitAll(std::chrono::milliseconds timeout);
    // Calls `done` once no thread of the services runs any more (after
    // close()): at once, or on the last of them as it ends.
    void whenAllEnded(std::function<void()> done);

private:
    SharingEngine(std::shared_ptr<SharingState> state, std::shared_ptr<HostUi> ui,
                  std::shared_ptr<UiDispatch> dispatch, std::shared_ptr<Clipboard> clipboard, SharingOptions options);

    // The door's thread: a connection's first answer has arrived.
    void answered(IntakeDoor::Answered a);
    // An "intake" thread: the budget's wait, the rest of the handshake, the
    // approval and the session. The caller counted it in intakesInHandshake_.
    void intake(IntakeDoor::Answered a, AttemptBudget::Grant grant);
    void sessionHandler(const std::shared_ptr<HostViewer>& hv, Injector& injector, std::uint8_t type,
                        const Bytes& payload);
    void showSessionStart(const std::string& who, bool viaRelay, bool unattended);
    // The intake's part of stopping: the listener shut down, the door
    // stopped, the connections in their handshake closed, every viewer sent
    // away with bye (the status line says so when `tell`).
    void stopIntake(bool tell);
    void postToUi(std::function<void(SharingEngine&)> task);
    // User-interface thread: the end of sharing after displayLost.
    void endForLostDisplay();
    // Whether the display server went away since sharing started.
    bool displayLostSinceStart() const;

    const std::shared_ptr<SharingState> state_;
    const std::shared_ptr<HostUi> ui_;
    const std::shared_ptr<UiDispatch> dispatch_;
    const std::shared_ptr<Clipboard> clipboard_;
    // Which viewer last wrote the clipboard, shared by the viewers' Peers.
    const std::shared_ptr<ClipboardOrigin> clipOrigin_ = std::make_shared<ClipboardOrigin>();
    const SharingOptions options_;
    const std::shared_ptr<Desktop> desktop_;
    ThreadOwner& threads_;
    // The clip sets of the options, else ownClipSets_.
    ClipSets ownClipSets_;
    ClipSets& clipSets_;
    // The modifiers the sessions' injectors hold on the one keyboard. The
    // sessions hold the engine shared, so it outlives every Injector.
    HeldModifiers held_;
    IntakeGate gate_;
    AttemptBudget budget_;
    AttemptQueue queue_;
    PasswordRotation rotation_;
    Handover<std::shared_ptr<IntakeDoor>> door_;  // this period of sharing's
    AttemptLog attemptLog_;
    // Intake threads in their handshake, penalty or approval now: a bound
    // (maxIntakeThreads), not a wait for their end.
    std::atomic<int> intakesInHandshake_{0};
    // The desktop's losses() when sharing was last turned on, and whether the loss
    // after it has been reported.
    std::atomic<std::uint64_t> lossesAtStart_{0};
    std::atomic<bool> lossReported_{false};
    // The services, last: their threads use everything above, and each uses
    // the ones made before it (sessions start the broadcast, the slots hand
    // over to intake). Destroyed, and so joined, in the reverse order.
    Broadcast broadcast_;
    RelaySlots relaySlots_;
    // The intake's threads: the door ("intake-loop") and "intake", each of
    // which goes on to run its viewer's session.
    ThreadOwner intakeThreads_;
};

}  // namespace morvask
