// The GNOME desktop on Wayland: Mutter's remote-desktop and screen-cast
// services on a connection of our own, one session at a time while
// anything shares the screen, and the watch that finds the compositor gone.
#include <thread>

#include "platform/desktop.h"
#include "platform/gnome/gnome_parts.h"

namespace morvask::gnome {
namespace {

class GnomeDesktop final : public Desktop, public std::enable_shared_from_this<GnomeDesktop> {
public:
    explicit GnomeDesktop(std::shared_ptr<BusCore> core) : core_(std::move(core)) {}

    ~GnomeDesktop() override {
        core_->loop.run([this] {
            if (watch_) g_bus_unwatch_name(watch_);
        });
    }

    // The watch on the compositor's name: a vanishing after it was there is
    // the compositor gone.
    void watch() {
        present_ = true;  // the services answered a moment ago
        core_->loop.run([this] {
            watch_ = g_bus_watch_name_on_connection(
                core_->bus->connection(), kRemoteDesktopName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                +[](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
                    static_cast<GnomeDesktop*>(self)->present_ = true;
                },
                +[](GDBusConnection*, const gchar*, gpointer self) {
                    auto* d = static_cast<GnomeDesktop*>(self);
                    if (d->present_.exchange(false)) d->gone(DesktopLoss::serverGone);
                },
                this, nullptr);
        });
    }

    DesktopKind kind() const override { return DesktopKind::gnome; }

    // The session is made for the first capture or injection.
    void prepare() override {}

    std::unique_ptr<ScreenCapture> openCapture() override { return openGnomeCapture(session()); }

    std::unique_ptr<InputInjection> openInput() override {
        std::shared_ptr<const KeyCodes> keys;
        {
            std::lock_guard g(m_);
            if (!keys_) keys_ = KeyCodes::make();
            keys = keys_;
        }
        return openGnomeInput(session(), keys);
    }

    bool inputAvailable() override { return present_ && !core_->bus->closed(); }

    std::optional<PixelRect> mainDisplayBounds() override {
        {
            std::lock_guard g(m_);
            if (auto s = session_.lock(); s && !s->lost()) return s->monitor().rect;
        }
        if (!present_ || core_->bus->closed()) return std::nullopt;
        auto m = core_->bus->mainMonitor();
        if (!m) return std::nullopt;
        return m->rect;
    }

    std::shared_ptr<Clipboard> clipboard() override { return clipboard_; }

    std::uint64_t losses() override { return losses_; }
    DesktopLoss lastLoss() override { return last_; }

    void onLoss(std::function<void()> handler) override {
        std::lock_guard g(m_);
        onLoss_ = std::move(handler);
    }

    void makeClipboard() {
        clipboard_ = std::make_shared<GnomeClipboard>([weak = weak_from_this()]() -> std::shared_ptr<MutterSession> {
            auto d = weak.lock();
            if (!d) return nullptr;
            std::lock_guard g(d->m_);
            auto s = d->session_.lock();
            return s && !s->lost() ? s : nullptr;
        });
    }

    // The connection to the bus closed under us: the compositor can no
    // longer be reached.
    void busClosed() { gone(DesktopLoss::serverGone); }

private:
    // The session in use, or a new one. Only one is being made at a time.
    std::shared_ptr<MutterSession> session() {
        std::lock_guard make(making_);
        {
            std::lock_guard g(m_);
            if (auto s = session_.lock(); s && !s->lost()) return s;
        }
        if (!present_ || core_->bus->closed()) return nullptr;
        const auto monitor = core_->bus->mainMonitor();
        if (!monitor) return nullptr;
        SessionEvents events;
        std::weak_ptr<GnomeDesktop> weak = weak_from_this();
        events.lost = [weak](DesktopLoss why) {
            if (auto d = weak.lock()) d->counted(why);
        };
        std::weak_ptr<GnomeClipboard> clip = clipboard_;
        events.selectionOwner = [clip](const std::vector<std::string>& types, bool ours) {
            if (auto c = clip.lock()) c->ownerChanged(types, ours);
        };
        events.selectionTransfer = [clip](MutterSession& session, const std::string& type, std::uint32_t serial) {
            if (auto c = clip.lock()) c->transfer(session, type, serial);
            else session.selectionWriteDone(serial, false);
        };
        std::string why;
        std::shared_ptr<MutterSession> s = MutterSession::start(core_, *monitor, std::move(events), &why);
        if (!s) return nullptr;
        if (clipboard_) clipboard_->sessionStarted(*s);
        std::lock_guard g(m_);
        session_ = s;
        return s;
    }

    // The compositor is gone: the session in use ends (and is counted
    // through its own notice), or the loss is counted here.
    void gone(DesktopLoss why) {
        std::shared_ptr<MutterSession> s;
        {
            std::lock_guard g(m_);
            s = session_.lock();
        }
        if (s && !s->lost()) s->markLost(why);
        else counted(why);
    }

    void counted(DesktopLoss why) {
        last_ = why;
        ++losses_;
        std::function<void()> handler;
        {
            std::lock_guard g(m_);
            handler = onLoss_;
        }
        if (handler) handler();
    }

    std::shared_ptr<BusCore> core_;
    std::shared_ptr<GnomeClipboard> clipboard_;
    guint watch_ = 0;  // loop thread
    std::atomic<bool> present_{false};
    std::atomic<std::uint64_t> losses_{0};
    std::atomic<DesktopLoss> last_{DesktopLoss::none};
    std::mutex making_;
    std::mutex m_;
    std::weak_ptr<MutterSession> session_;  // under m_
    std::shared_ptr<const KeyCodes> keys_;  // under m_
    std::function<void()> onLoss_;          // under m_
};

}  // namespace
}  // namespace morvask::gnome

namespace morvask {

std::shared_ptr<Desktop> gnomeDesktop(std::string* why) {
    auto core = std::make_shared<gnome::BusCore>();
    core->loop.run([&] { core->bus = gnome::MutterBus::open(why); });
    if (!core->bus) return nullptr;
    const auto version = core->bus->remoteDesktopVersion();
    if (!version || !core->bus->hasOwner(gnome::kScreenCastName)) {
        if (why) *why = "org.gnome.Mutter.RemoteDesktop / ScreenCast yok";
        return nullptr;
    }
    auto d = std::make_shared<gnome::GnomeDesktop>(core);
    d->makeClipboard();
    d->watch();
    core->loop.run([&core, weak = std::weak_ptr<gnome::GnomeDesktop>(d)] {
        core->bus->setOnClosed([weak] {
            if (auto d = weak.lock()) d->busClosed();
        });
    });
    return d;
}

}  // namespace morvask
