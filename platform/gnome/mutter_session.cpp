/*
 * Creates a remote-desktop session and a screen-cast session tied to it, then carries pointer, key
 * and clipboard traffic over them until the session is lost or destroyed. begin() depends on its
 * order: create both, record the monitor, subscribe, Start, wait for the stream's node, connect to
 * PipeWire. Signals enter through signal(), which wakes begin() or passes them on to the
 * SessionEvents handlers. lost_ only ever goes from false to true, and from then on input is
 * dropped and clipboard calls fail at once. stopping_ marks our own teardown, so that it is not
 * reported as a loss.
 */
#include "platform/gnome/mutter_session.h"

#include <unistd.h>

#include <thread>

namespace morvask::gnome {

namespace {

// A call on the remote-desktop session object.
constexpr const char* kRd = kRemoteDesktopSession;

// The result is floating and is taken over by the builder it is added to. Naming the type up front
// makes an empty list a valid "as".
GVariant* stringList(const std::vector<std::string>& items) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const auto& s : items) g_variant_builder_add(&b, "s", s.c_str());
    return g_variant_builder_end(&b);
}

// The reply must already be known to be "(o)". The path is borrowed from the reply and copied
// before the reply is freed.
std::string objectPath(const VariantPtr& reply) {
    const gchar* path = nullptr;
    g_variant_get(reply.get(), "(&o)", &path);
    return path ? path : "";
}

}  // namespace

std::unique_ptr<MutterSession> MutterSession::start(std::shared_ptr<BusCore> core, const MainMonitor& monitor,
                                                    SessionEvents events, std::string* why) {
    std::unique_ptr<MutterSession> s(new MutterSession(std::move(core), monitor, std::move(events)));
    // When begin() fails halfway, the destructor cleans up what was made so far, including a Stop
    // if the remote-desktop session exists.
    if (!s->begin(why)) return nullptr;
    return s;
}

bool MutterSession::begin(std::string* why) {
    MutterBus& bus = *core_->bus;
    auto rd = bus.call(kRemoteDesktopName, kRemoteDesktopPath, kRemoteDesktopName, "CreateSession", nullptr, "(o)",
                       5000, why);
    if (!rd) return false;
    rdPath_ = objectPath(rd);
    auto idReply = bus.call(kRemoteDesktopName, rdPath_.c_str(), "org.freedesktop.DBus.Properties", "Get",
                            g_variant_new("(ss)", kRd, "SessionId"), "(v)", 5000, why);
    if (!idReply) return false;
    GVariant* idValue = nullptr;
    g_variant_get(idReply.get(), "(v)", &idValue);
    VariantPtr id(idValue);
    if (!g_variant_is_of_type(id.get(), G_VARIANT_TYPE_STRING)) return false;

    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    // This id ties the screen cast to the remote-desktop session, so one Start and one Stop, on
    // the remote-desktop side, serve both.
    g_variant_builder_add(&props, "{sv}", "remote-desktop-session-id", g_variant_new_string(g_variant_get_string(id.get(), nullptr)));
    auto sc = bus.call(kScreenCastName, kScreenCastPath, kScreenCastName, "CreateSession",
                       g_variant_new("(a{sv})", &props), "(o)", 5000, why);
    if (!sc) return false;
    scPath_ = objectPath(sc);

    // The pointer is never part of the picture: cursor mode 0, hidden.
    GVariantBuilder rec;
    g_variant_builder_init(&rec, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&rec, "{sv}", "cursor-mode", g_variant_new_uint32(0));
    auto st = bus.call(kScreenCastName, scPath_.c_str(), kScreenCastSession, "RecordMonitor",
                       g_variant_new("(sa{sv})", monitor_.connector.c_str(), &rec), "(o)", 5000, why);
    if (!st) return false;
    streamPath_ = objectPath(st);

    // Subscribed before Start, because the node may be announced as soon as the session starts and
    // a signal without a subscriber is gone. Done on the loop because GDBus delivers signals to
    // the thread-default context of the thread that subscribes.
    core_->loop.run([this] {
        subscribe(rdPath_, kRd, kRemoteDesktopName);
        subscribe(scPath_, kScreenCastSession, kScreenCastName);
        subscribe(streamPath_, kScreenCastStream, kScreenCastName);
    });
    if (!bus.call(kRemoteDesktopName, rdPath_.c_str(), kRd, "Start", nullptr, nullptr, 5000, why)) return false;

    std::uint32_t node = 0;
    {
        std::unique_lock lk(m_);
        // The condition is tested before sleeping, so a node announced before this point is not
        // missed. A loss ends the wait early instead of running out kStartLimit.
        if (!nodeArrived_.wait_for(lk, kStartLimit, [this] { return hasNode_ || lost_; }) || lost_) {
            if (why) *why = "PipeWire akışı bildirilmedi";
            return false;
        }
        node = nodeId_;
    }
    // m_ is released by now: a stream that breaks ends up in markLost, which takes it.
    stream_ = PipeWireStream::connect(node, [this] { streamBroke(); }, why);
    if (!stream_) return false;

    // Clipboard calls need it enabled once; an older compositor may lack it.
    GVariantBuilder clip;
    g_variant_builder_init(&clip, G_VARIANT_TYPE("a{sv}"));
    // Failure does not fail the start; clipboard_ stays false and the selection methods turn into
    // refusals.
    clipboard_ = bool(bus.call(kRemoteDesktopName, rdPath_.c_str(), kRd, "EnableClipboard",
                               g_variant_new("(a{sv})", &clip), nullptr, 5000));

    // The compositor makes its virtual keyboard at the first key, and the
    // programs on the screen miss that key while they learn of the new
    // keyboard: a Shift tap goes first, so that no key of a viewer is lost.
    key(42 /* KEY_LEFTSHIFT */, true);
    key(42, false);
    return true;
}

void MutterSession::subscribe(const std::string& path, const char* iface, const char* sender) {
    // A null member matches every signal of the interface on this path; signal() sorts them by
    // name. GDBus keeps the raw `this`, so each id is stored for the destructor to unsubscribe.
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(core_->bus->connection(), sender, iface, nullptr,
                                                                path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                                &MutterSession::onSignal, this, nullptr));
}

void MutterSession::onSignal(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* name,
                             GVariant* params, gpointer self) {
    static_cast<MutterSession*>(self)->signal(path, name, params);
}

// Runs on the loop's thread. Parameters are unpacked only after their type matches; a signal of
// another shape is ignored.
void MutterSession::signal(const std::string& path, const std::string& name, GVariant* params) {
    if (name == "PipeWireStreamAdded" && path == streamPath_ && g_variant_is_of_type(params, G_VARIANT_TYPE("(u)"))) {
        {
            std::lock_guard g(m_);
            g_variant_get(params, "(u)", &nodeId_);
            hasNode_ = true;
        }
        nodeArrived_.notify_all();
    } else if (name == "Closed") {
        // The path is not compared, so the end of either session counts as the loss of both. The
        // Closed that our own Stop may cause is filtered out by stopping_.
        if (!stopping_) markLost(DesktopLoss::sessionClosed);
    } else if (name == "SelectionOwnerChanged" && path == rdPath_ &&
               g_variant_is_of_type(params, G_VARIANT_TYPE("(a{sv})"))) {
        VariantPtr options(g_variant_get_child_value(params, 0));
        std::vector<std::string> types;
        gboolean ours = FALSE;
        // Mutter 43 sends the list inside a tuple, "(as)"; later ones as "as".
        VariantPtr l(g_variant_lookup_value(options.get(), "mime-types", nullptr));
        // The child is fetched with its own reference before reset() lets go of the tuple around
        // it.
        if (l && g_variant_is_of_type(l.get(), G_VARIANT_TYPE("(as)"))) l.reset(g_variant_get_child_value(l.get(), 0));
        if (l && g_variant_is_of_type(l.get(), G_VARIANT_TYPE("as"))) {
            gsize n = 0;
            const gchar** items = g_variant_get_strv(l.get(), &n);
            for (gsize i = 0; i < n; ++i) types.emplace_back(items[i]);
            // Only the array is ours; the strings belong to the variant, so g_strfreev would be
            // wrong here.
            g_free(items);
        }
        // When the key is absent `ours` stays FALSE, just as a missing list leaves `types` empty.
        g_variant_lookup(options.get(), "session-is-owner", "b", &ours);
        if (events_.selectionOwner) events_.selectionOwner(types, ours);
    } else if (name == "SelectionTransfer" && path == rdPath_ &&
               g_variant_is_of_type(params, G_VARIANT_TYPE("(su)"))) {
        const gchar* mime = nullptr;
        guint32 serial = 0;
        g_variant_get(params, "(&su)", &mime, &serial);
        // A transfer is a program waiting for pasted data, so without a handler it is refused
        // rather than left unanswered.
        if (events_.selectionTransfer) events_.selectionTransfer(*this, mime ? mime : "", serial);
        else selectionWriteDone(serial, false);
    }
}

void MutterSession::streamBroke() {
    // The compositor ending also ends its stream, often before the bus has
    // noticed: it is only the stream that failed if the compositor is
    // still there a moment later.
    for (int i = 0; i < 6 && !stopping_ && !lost_; ++i) {
        // hasOwner is also false when the call itself fails, so a closed bus counts as the
        // compositor gone.
        if (!core_->bus->hasOwner(kRemoteDesktopName)) {
            markLost(DesktopLoss::serverGone);
            return;
        }
        // Six rounds of 50 ms watch the name for about 300 ms, plus the calls. stopping_ is tested
        // each round so that a destructor joining the stream's thread need not wait for them all.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!stopping_) markLost(DesktopLoss::streamFailed);
}

void MutterSession::markLost(DesktopLoss why) {
    // Only the first caller gets past this, so the lost handler runs at most once and the first
    // reason wins.
    if (lost_.exchange(true)) return;
    {
        // lost_ is set outside m_, so a waiter could have tested it just before and not yet be
        // asleep. Passing through the lock puts the notify after that waiter sleeps.
        std::lock_guard g(m_);  // a waiter for the stream's node wakes
    }
    nodeArrived_.notify_all();
    // Called without m_ held, so the handler may call back into the session.
    if (events_.lost) events_.lost(why);
}

MutterSession::~MutterSession() {
    // Set before anything is torn down, so that neither a breaking stream nor a Closed signal is
    // taken for a loss.
    stopping_ = true;
    stream_.reset();  // joins the stream's thread
    // rdPath_ is empty when CreateSession itself failed. On a lost session or a closed bus, Stop
    // could at best wait for an answer in vain.
    if (!rdPath_.empty() && !lost_ && !core_->bus->closed())
        core_->bus->call(kRemoteDesktopName, rdPath_.c_str(), kRd, "Stop", nullptr, nullptr, 2000);
    // Unsubscribing on the thread that delivers the signals means none is halfway through signal()
    // now, and none comes later with a dangling `this`.
    core_->loop.run([this] {
        for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(core_->bus->connection(), id);
        subscriptions_.clear();
    });
}

void MutterSession::sendInput(const char* method, GVariant* params) {
    if (lost_) {
        // Sending would have consumed the floating params; a dropped call has to sink and release
        // them itself.
        g_variant_unref(g_variant_ref_sink(params));
        return;
    }
    core_->bus->send(kRemoteDesktopName, rdPath_.c_str(), kRd, method, params);
}

void MutterSession::pointerTo(double x, double y) {
    // x and y are relative to the named stream, so 0,0 is the top left corner of the shared
    // monitor, not of the whole desktop.
    sendInput("NotifyPointerMotionAbsolute", g_variant_new("(sdd)", streamPath_.c_str(), x, y));
}

void MutterSession::pointerButton(std::int32_t code, bool down) {
    sendInput("NotifyPointerButton", g_variant_new("(ib)", code, gboolean(down)));
}

void MutterSession::wheel(std::int32_t steps) {
    // The sign gives the direction: GnomeInjection passes -1 for a notch up and 1 for a notch
    // down.
    sendInput("NotifyPointerAxisDiscrete", g_variant_new("(ui)", 0u /* vertical */, steps));
}

void MutterSession::key(std::uint32_t code, bool down) {
    sendInput("NotifyKeyboardKeycode", g_variant_new("(ub)", code, gboolean(down)));
}

bool MutterSession::setSelection(const std::vector<std::string>& mimeTypes) {
    if (!clipboard_ || lost_) return false;
    GVariantBuilder o;
    g_variant_builder_init(&o, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&o, "{sv}", "mime-types", stringList(mimeTypes));
    // Only the types are announced here. The data is asked for later, with a SelectionTransfer
    // signal for each paste.
    return bool(core_->bus->call(kRemoteDesktopName, rdPath_.c_str(), kRd, "SetSelection",
                                 g_variant_new("(a{sv})", &o), nullptr, 3000));
}

int MutterSession::selectionRead(const std::string& mimeType) {
    if (!clipboard_ || lost_) return -1;
    // The caller reads the data from this descriptor and closes it.
    return core_->bus->callForFd(kRemoteDesktopName, rdPath_.c_str(), kRd, "SelectionRead",
                                 g_variant_new("(s)", mimeType.c_str()), 3000);
}

int MutterSession::selectionWrite(std::uint32_t serial) {
    if (!clipboard_ || lost_) return -1;
    // `serial` is the one from the SelectionTransfer being answered. The caller writes the data,
    // closes the descriptor and then reports with selectionWriteDone.
    return core_->bus->callForFd(kRemoteDesktopName, rdPath_.c_str(), kRd, "SelectionWrite",
                                 g_variant_new("(u)", serial), 3000);
}

void MutterSession::selectionWriteDone(std::uint32_t serial, bool ok) {
    if (!clipboard_ || lost_) return;
    // Sent without waiting for a reply, so it does not hold up the loop's thread when signal()
    // refuses a transfer.
    core_->bus->send(kRemoteDesktopName, rdPath_.c_str(), kRd, "SelectionWriteDone",
                     g_variant_new("(ub)", serial, gboolean(ok)));
}

}  // namespace morvask::gnome
