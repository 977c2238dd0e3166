#pragma once
// One remote-desktop session with the compositor: a RemoteDesktop session
// with a ScreenCast session linked to it, recording the main monitor
// without the pointer, its PipeWire stream received, and the session's
// input and clipboard calls.
//
// Made when sharing first needs the desktop (a capture or an injection) and
// stopped when the last user lets go: the compositor shows that the screen
// is shared exactly while viewers are there.
//
// Threads: start() and every call from any thread; the events run on the
// BusLoop's thread, except `lost` for a failing stream (the stream's
// thread). The destructor stops the session and waits until no event of
// it runs; it must not run inside one of them.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/gnome/bus_loop.h"
#include "platform/gnome/mutter_bus.h"
#include "platform/gnome/pipewire_stream.h"

namespace morvask::gnome {

// The loop and the connection that a desktop and its sessions share. The
// connection goes first, on the loop's thread, then the loop.
struct BusCore {
    BusLoop loop;
    std::unique_ptr<MutterBus> bus;
    ~BusCore() {
        if (bus) loop.run([this] { bus.reset(); });
    }
};

class MutterSession;

struct SessionEvents {
    // The session ended without being asked to (once).
    std::function<void(DesktopLoss)> lost;
    // The clipboard's owner changed: its types, and whether we own it.
    std::function<void(const std::vector<std::string>& mimeTypes, bool ours)> selectionOwner;
    // Someone pastes what we offered: answer with selectionWrite(serial).
    std::function<void(MutterSession& session, const std::string& mimeType, std::uint32_t serial)> selectionTransfer;
};

class MutterSession {
public:
    static constexpr auto kStartLimit = std::chrono::seconds(5);

    // Null when the compositor refuses or does not answer (`why` says so).
    static std::unique_ptr<MutterSession> start(std::shared_ptr<BusCore> core, const MainMonitor& monitor,
                                                SessionEvents events, std::string* why);
    ~MutterSession();
    MutterSession(const MutterSession&) = delete;
    MutterSession& operator=(const MutterSession&) = delete;

    const MainMonitor& monitor() const { return monitor_; }
    PipeWireStream& stream() { return *stream_; }
    // Whether the session has ended (compositor gone, closed, stream failed).
    bool lost() const { return lost_; }
    // Tells the session it is gone (the compositor left the bus).
    void markLost(DesktopLoss why);

    // Input, in the order called; nothing happens once the session is lost.
    // Positions are the stream's pixels; buttons and keys evdev codes.
    void pointerTo(double x, double y);
    void pointerButton(std::int32_t code, bool down);
    void wheel(std::int32_t steps);  // positive: down, as the wheel turns towards the user
    void key(std::uint32_t code, bool down);

    // The clipboard (false / -1 without it).
    bool clipboardEnabled() const { return clipboard_; }
    bool setSelection(const std::vector<std::string>& mimeTypes);
    int selectionRead(const std::string& mimeType);
    int selectionWrite(std::uint32_t serial);
    void selectionWriteDone(std::uint32_t serial, bool ok);

private:
    MutterSession(std::shared_ptr<BusCore> core, MainMonitor monitor, SessionEvents events)
        : core_(std::move(core)), monitor_(std::move(monitor)), events_(std::move(events)) {}
    bool begin(std::string* why);
    void subscribe(const std::string& path, const char* iface, const char* sender);
    static void onSignal(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* iface,
                         const gchar* name, GVariant* params, gpointer self);
    void signal(const std::string& path, const std::string& name, GVariant* params);
    void sendInput(const char* method, GVariant* params);
    // The stream's thread: the stream failed; finds out why.
    void streamBroke();

    std::shared_ptr<BusCore> core_;
    MainMonitor monitor_;
    SessionEvents events_;
    std::string rdPath_, scPath_, streamPath_;
    std::vector<guint> subscriptions_;  // loop thread
    std::unique_ptr<PipeWireStream> stream_;
    bool clipboard_ = false;

    std::mutex m_;
    std::condition_variable nodeArrived_;
    std::uint32_t nodeId_ = 0;  // under m_
    bool hasNode_ = false;      // under m_
    std::atomic<bool> lost_{false};
    std::atomic<bool> stopping_{false};
};

}  // namespace morvask::gnome
