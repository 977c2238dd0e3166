#pragma once
// Every kind of thread the Morvask programs run, in one place: who starts
// it, what wakes it when it blocks, and who joins it. This header holds no
// code; the headers named here state each thread's contract in detail.
//
// The root of each program's tree is one ThreadOwner (core/thread_owner.h):
// the desktop program's App, the headless host's main, each test's fixture.
// The sharing engine's services (host/sharing_engine.h) own ThreadOwners of
// their own: the broadcast, the relay slots and the intake, made in that
// order; the engine stops them in the reverse order (stopShare, its
// destructor) and its destructor joins them in that order. Threads marked
// with an owner below are started through it; they are joinable, joined as
// they end or at the latest by the owner's destructor, and an error escaping
// one is printed on standard error with its name. Nothing is detached.
//
// The same root owns what the threads share, each made before its
// ThreadOwner or held shared by the threads that use it, so that it
// outlives them: the clipboard file sets received
// (session/clip_sets.h, handed to every Peer), the viewer windows and the
// local keyboard they read (viewer/viewer_registry.h), the connection
// attempts, and the desktop that is shared (platform/desktop.h; the X11 one
// owns its connections to the X server and their losses). The sharing
// engine owns the modifiers its sessions hold down (host/held_modifiers.h).
// Process-wide because Xlib makes them so: its error and I/O
// error handlers, with the error traps' table (platform/x11/x11_display.cpp)
// and the handler they replaced (platform/x11/shared_display.cpp).
//
// Desktop program and headless host
//
//   thread            started by                     woken by                          joined by
//   ----------------  -----------------------------  --------------------------------  --------------------
//   user interface    main                           the Qt event loop                 (the process)
//   "intake-loop"     SharingEngine::toggleShare,    stopShare: the listener shut      the engine's intake
//                     one per period of sharing      down, the door stopped
//   "relay-start"     toggleShare (relay on)         returns once the slots run        RelaySlots
//   "relay-slot" x6   RelaySlots::start              RelaySlots::stop (stopShare):     RelaySlots
//                                                    closeRelaySockets, its stop
//                                                    signal, `sharing` cleared
//   "intake"          the door, one per answered     stopShare: gate closePending,     the engine's intake
//                     connection; then that          every viewer's Peer closed
//                     viewer's session
//   "broadcast"       Broadcast::start, while        Broadcast::stop (stopShare) /     Broadcast
//                     viewers are connected          last viewer gone:
//                                                    broadcastRunning cleared
//   "frame-send"      the broadcast, one per         FrameLane::stop, the viewer's     Broadcast
//                     viewer (host/frame_lane.h)     socket closed
//   "file-send",      Peer::sendFile, clipboard      the Peer's socket closed          owner
//   "clipfile-send"   file sets, host's file menu
//   "peer-send"       SerialQueue::push, at most     ~SerialQueue (the Peer gone);     owner
//                     one per Peer, only while it    ends by itself once idle
//                     has messages to send
//   "connect"         connectClicked, one per        ConnectAttempts::abort: the       owner
//                     attempt; then that viewer's    stop signal (TCP connect, the
//                     session                        relay's answer), the socket shut
//                                                    down (handshake, approval); the
//                                                    session by closing its window
//   "deadline"        DeadlineTimer (the owner's),   its destructor                    the owner's timer,
//                     at the first bounded bye                                         after every worker
//   gate timer        IntakeGate (host/intake_gate)  its destructor                    IntakeGate
//   "mutter-bus"      BusLoop (GNOME desktop only)   its destructor quits the loop     BusLoop
//
// Quitting (desktop program): stop sharing, close the viewer windows, close
// the owner and the engine's services, abort the connection attempts; the
// event loop runs on until the owner's last thread and then the services'
// last threads have ended (ThreadOwner::whenAllEnded,
// SharingEngine::whenAllEnded), then App's destructor joins them.
//
// Relay server (morvask-relay): one event-loop thread (relay/relay.h) and
// the "claims-writer" thread of ClaimsWriter (relay/claims_writer.h), woken
// and joined by its destructor.
