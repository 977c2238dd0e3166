/*
 * Opens a message-bus connection through GIO and wraps its calls so that replies, errors and
 * descriptors come back as owned values or a plain failure value. hasOwner, remoteDesktopVersion
 * and mainMonitor are built on call(), which blocks the calling thread until the reply or the
 * timeout; send() returns at once and drops the outcome. mainMonitor joins two lists from one
 * reply, the monitors with their modes and the logical monitors, by connector name. The closed
 * handler holds a raw pointer to the object, so the destructor disconnects it before it closes the
 * connection.
 */
#include "platform/gnome/mutter_bus.h"

#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace morvask::gnome {

std::unique_ptr<MutterBus> MutterBus::open(std::string* why) {
    Error err;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err.p);
    if (!address) {
        if (why) *why = err.text();
        return nullptr;
    }
    // Connecting by address gives a connection of our own, where g_bus_get_sync would hand out the
    // shared one. The MESSAGE_BUS_CONNECTION flag makes GIO send the Hello that a bus expects
    // before other calls.
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err.p);
    g_free(address);
    if (!c) {
        if (why) *why = err.text();
        return nullptr;
    }
    // With exit-on-close set, GDBus would end the process with SIGTERM when the bus goes away.
    g_dbus_connection_set_exit_on_close(c, FALSE);
    std::unique_ptr<MutterBus> bus(new MutterBus(c));
    // onClosed_ is looked up when the signal fires, so it can be set after open() returns; while
    // it is empty the notice does nothing.
    bus->closedHandler_ = g_signal_connect(
        c, "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer self) {
            auto* b = static_cast<MutterBus*>(self);
            if (b->onClosed_) b->onClosed_();
        }),
        bus.get());
    return bus;
}

MutterBus::~MutterBus() {
    // Disconnected first, so that our own close below cannot call onClosed_ on an object being
    // destroyed.
    g_signal_handler_disconnect(conn_.get(), closedHandler_);
    if (!g_dbus_connection_is_closed(conn_.get())) g_dbus_connection_close_sync(conn_.get(), nullptr, nullptr);
}

VariantPtr MutterBus::call(const char* dest, const char* path, const char* iface, const char* method,
                           GVariant* params, const char* reply, int timeoutMs, std::string* error) {
    Error err;
    // GDBus takes over a floating params, so callers pass a fresh g_variant_new and never release
    // it. A reply of another type than `reply` counts as a failure, which lets callers unpack it
    // without checking again.
    GVariant* r = g_dbus_connection_call_sync(conn_.get(), dest, path, iface, method, params,
                                              reply ? G_VARIANT_TYPE(reply) : nullptr, G_DBUS_CALL_FLAGS_NONE,
                                              timeoutMs, nullptr, &err.p);
    if (!r && error) *error = err.text();
    return VariantPtr(r);
}

int MutterBus::callForFd(const char* dest, const char* path, const char* iface, const char* method,
                         GVariant* params, int timeoutMs) {
    Error err;
    GUnixFDList* fds = nullptr;
    GVariant* r = g_dbus_connection_call_with_unix_fd_list_sync(conn_.get(), dest, path, iface, method, params,
                                                                G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE,
                                                                timeoutMs, nullptr, &fds, nullptr, &err.p);
    // Both results get owners before the check, so the early return leaks neither.
    VariantPtr reply(r);
    ObjectPtr<GUnixFDList> list(fds);
    if (!reply || !list) return -1;
    gint32 index = -1;
    // The "h" in the reply is an index into the descriptor list, not a descriptor: 0 means the
    // first one in the list.
    g_variant_get(reply.get(), "(h)", &index);
    return g_unix_fd_list_get(list.get(), index, nullptr);  // a duplicate: ours to close
}

void MutterBus::send(const char* dest, const char* path, const char* iface, const char* method, GVariant* params) {
    g_dbus_connection_call(conn_.get(), dest, path, iface, method, params, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

bool MutterBus::hasOwner(const char* name) {
    // The bus daemon answers this itself, so it works even when the owner of the name hangs. A
    // failed call reads as no owner.
    auto r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                  g_variant_new("(s)", name), "(b)", 2000);
    if (!r) return false;
    gboolean has = FALSE;
    g_variant_get(r.get(), "(b)", &has);
    return has;
}

std::optional<int> MutterBus::remoteDesktopVersion() {
    auto r = call(kRemoteDesktopName, kRemoteDesktopPath, "org.freedesktop.DBus.Properties", "Get",
                  g_variant_new("(ss)", kRemoteDesktopName, "Version"), "(v)", 2000);
    if (!r) return std::nullopt;
    // Properties.Get wraps its value in a variant. The "(v)" check says nothing about what is
    // inside, so the inner type is tested before it is read.
    GVariant* inner = nullptr;
    g_variant_get(r.get(), "(v)", &inner);
    VariantPtr v(inner);
    if (!g_variant_is_of_type(v.get(), G_VARIANT_TYPE_INT32)) return std::nullopt;
    return g_variant_get_int32(v.get());
}

namespace {

struct ModeSize {
    int w = 0, h = 0;
};

// The current mode of every monitor, by connector.
std::vector<std::pair<std::string, ModeSize>> currentModes(GVariant* monitors) {
    std::vector<std::pair<std::string, ModeSize>> out;
    GVariantIter it;
    g_variant_iter_init(&it, monitors);
    GVariant* monitor = nullptr;
    // Each value from the iterator is a new reference, which the VariantPtr at the top of the body
    // releases.
    while ((monitor = g_variant_iter_next_value(&it))) {
        VariantPtr m(monitor);
        VariantPtr monitorId(g_variant_get_child_value(m.get(), 0));
        VariantPtr modes(g_variant_get_child_value(m.get(), 1));
        const gchar* connector = nullptr;
        g_variant_get_child(monitorId.get(), 0, "&s", &connector);
        GVariantIter mit;
        g_variant_iter_init(&mit, modes.get());
        GVariant* mode = nullptr;
        while ((mode = g_variant_iter_next_value(&mit))) {
            VariantPtr md(mode);
            gint32 w = 0, h = 0;
            g_variant_get_child(md.get(), 1, "i", &w);
            g_variant_get_child(md.get(), 2, "i", &h);
            // A mode is "(siiddada{sv})": children 1 and 2 are width and height, child 6 the
            // properties. A mode without "is-current" is skipped, so a monitor that is switched
            // off adds no entry.
            VariantPtr props(g_variant_get_child_value(md.get(), 6));
            gboolean current = FALSE;
            if (g_variant_lookup(props.get(), "is-current", "b", &current) && current)
                out.push_back({connector ? connector : "", ModeSize{w, h}});
        }
    }
    return out;
}

}  // namespace

std::optional<MainMonitor> MutterBus::mainMonitor() {
    auto r = call(kDisplayConfigName, kDisplayConfigPath, kDisplayConfigName, "GetCurrentState", nullptr,
                  "(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})", 3000);
    if (!r) return std::nullopt;
    VariantPtr monitors(g_variant_get_child_value(r.get(), 1));
    VariantPtr logical(g_variant_get_child_value(r.get(), 2));
    const auto modes = currentModes(monitors.get());

    std::optional<MainMonitor> first, primary;
    GVariantIter it;
    g_variant_iter_init(&it, logical.get());
    GVariant* lm = nullptr;
    while ((lm = g_variant_iter_next_value(&it))) {
        VariantPtr l(lm);
        guint32 transform = 0;
        gboolean isPrimary = FALSE;
        g_variant_get_child(l.get(), 3, "u", &transform);
        g_variant_get_child(l.get(), 4, "b", &isPrimary);
        VariantPtr monitorIds(g_variant_get_child_value(l.get(), 5));
        // A logical monitor that mirrors several outputs is represented by the first of them.
        if (g_variant_n_children(monitorIds.get()) < 1) continue;
        VariantPtr monitorId(g_variant_get_child_value(monitorIds.get(), 0));
        const gchar* connector = nullptr;
        g_variant_get_child(monitorId.get(), 0, "&s", &connector);
        MainMonitor m;
        m.connector = connector ? connector : "";
        for (const auto& [name, size] : modes)
            if (name == m.connector) {
                // A monitor turned by a quarter shows its mode on its side.
                const bool sideways = transform % 2 == 1;
                // Odd transforms are the quarter turns: a 1920x1080 mode with transform 1 gives a
                // rect 1080 wide and 1920 high. The origin is 0,0 whatever the monitor's place in
                // the layout, since the rect is in stream coordinates.
                m.rect = PixelRect{0, 0, sideways ? size.h : size.w, sideways ? size.w : size.h};
            }
        // Still empty when no current mode matched the connector; such a monitor is not a
        // candidate, even if it is the primary.
        if (m.rect.empty()) continue;
        if (isPrimary && !primary) primary = m;
        if (!first) first = m;
    }
    return primary ? primary : first;
}

}  // namespace morvask::gnome
