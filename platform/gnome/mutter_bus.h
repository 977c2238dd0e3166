#pragma once
// The GNOME backend's own connection to the session bus, and the questions
// it asks the compositor outright (which services it offers, which monitor
// is the main one).
//
// A private connection, not the process's shared one: Mutter ends every
// remote-desktop session when the connection that made it closes, so a
// session can never outlive the backend, even if the program dies.
//
// Threads: calls from any thread (GDBus sends and waits on its own worker
// thread). The connection's "closed" notice runs on the BusLoop's thread.
#include <gio/gio.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/capture.h"
#include "platform/gnome/glib_util.h"

namespace morvask::gnome {

inline constexpr const char* kRemoteDesktopName = "org.gnome.Mutter.RemoteDesktop";
inline constexpr const char* kRemoteDesktopPath = "/org/gnome/Mutter/RemoteDesktop";
inline constexpr const char* kRemoteDesktopSession = "org.gnome.Mutter.RemoteDesktop.Session";
inline constexpr const char* kScreenCastName = "org.gnome.Mutter.ScreenCast";
inline constexpr const char* kScreenCastPath = "/org/gnome/Mutter/ScreenCast";
inline constexpr const char* kScreenCastSession = "org.gnome.Mutter.ScreenCast.Session";
inline constexpr const char* kScreenCastStream = "org.gnome.Mutter.ScreenCast.Stream";
inline constexpr const char* kDisplayConfigName = "org.gnome.Mutter.DisplayConfig";
inline constexpr const char* kDisplayConfigPath = "/org/gnome/Mutter/DisplayConfig";

// The monitor that is shared: its connector ("Meta-0") and its size in the
// coordinates of its screen-cast stream.
struct MainMonitor {
    std::string connector;
    PixelRect rect;
};

class MutterBus {
public:
    // Null when the session bus cannot be reached (`why` says so). Made on
    // the BusLoop's thread: the connection's own notices ("closed") go to
    // the thread-default context of the thread that makes it.
    static std::unique_ptr<MutterBus> open(std::string* why);
    // What runs when the connection closes under us. Set on the loop's
    // thread.
    void setOnClosed(std::function<void()> onClosed) { onClosed_ = std::move(onClosed); }
    ~MutterBus();
    MutterBus(const MutterBus&) = delete;
    MutterBus& operator=(const MutterBus&) = delete;

    GDBusConnection* connection() const { return conn_.get(); }
    bool closed() const { return g_dbus_connection_is_closed(conn_.get()); }

    // A method call and its reply (null on failure, `error` then says why).
    // `reply` may be null for any reply type.
    VariantPtr call(const char* dest, const char* path, const char* iface, const char* method, GVariant* params,
                    const char* reply = nullptr, int timeoutMs = 5000, std::string* error = nullptr);
    // A call whose reply carries one file descriptor ("(h)"); -1 on failure.
    // The caller owns the descriptor.
    int callForFd(const char* dest, const char* path, const char* iface, const char* method, GVariant* params,
                  int timeoutMs = 5000);
    // Sends a call without waiting for (or wanting) a reply. Calls on one
    // connection arrive in the order they were sent.
    void send(const char* dest, const char* path, const char* iface, const char* method, GVariant* params);

    // Whether some program owns the bus name now.
    bool hasOwner(const char* name);
    // The remote-desktop service's API version; absent without the service.
    std::optional<int> remoteDesktopVersion();
    // The primary logical monitor (else the first); absent when the
    // compositor does not answer.
    std::optional<MainMonitor> mainMonitor();

private:
    explicit MutterBus(GDBusConnection* c) : conn_(c) {}
    ObjectPtr<GDBusConnection> conn_;
    gulong closedHandler_ = 0;
    std::function<void()> onClosed_;
};

}  // namespace morvask::gnome
