#pragma once
// The pieces of the GNOME desktop (gnome_desktop.cpp) that work on one
// remote-desktop session: capture, input, and the clipboard that outlives
// sessions.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/capture.h"
#include "platform/clipboard.h"
#include "platform/input_injection.h"
#include "platform/gnome/mutter_session.h"

namespace morvask::gnome {

// Evdev codes of the keyboard's physical keys by XKB key name (and alias),
// and of keysyms on an unshifted US keyboard; the names are those of every
// evdev keyboard, whatever its layout.
struct KeyCodes {
    std::unordered_map<std::string, std::uint32_t> byName;
    std::unordered_map<std::uint32_t, std::uint32_t> byKeysym;
    static std::shared_ptr<const KeyCodes> make();
};

// Null when the session is gone or shows no picture within 5 seconds.
std::unique_ptr<ScreenCapture> openGnomeCapture(std::shared_ptr<MutterSession> session);
std::unique_ptr<InputInjection> openGnomeInput(std::shared_ptr<MutterSession> session,
                                               std::shared_ptr<const KeyCodes> keys);

// The compositor's clipboard through whichever session is current. Its
// Clipboard calls come on the user-interface thread; the session events
// below on the bus loop's thread.
class GnomeClipboard final : public Clipboard {
public:
    // Reading what another program copied gives up after this long.
    static constexpr auto kReadLimit = std::chrono::seconds(3);
    static constexpr std::size_t kReadMax = 64u << 20;

    using SessionSource = std::function<std::shared_ptr<MutterSession>()>;
    explicit GnomeClipboard(SessionSource current) : current_(std::move(current)) {}

    long changeCount() override;
    std::vector<std::string> files() override;
    std::optional<std::string> text() override;
    void setText(const std::string& utf8) override;
    void setFiles(const std::vector<std::string>& paths) override;

    // Session events.
    void ownerChanged(const std::vector<std::string>& mimeTypes, bool ours);
    void transfer(MutterSession& session, const std::string& mimeType, std::uint32_t serial);
    // A new session: what we hold is offered through it.
    void sessionStarted(MutterSession& session);

private:
    std::optional<std::string> read(const std::vector<std::string>& preferred);
    void offer(std::unordered_map<std::string, std::string> data);

    SessionSource current_;
    std::mutex m_;
    long count_ = 0;                                   // under m_
    std::vector<std::string> types_;                   // under m_: offered by another program
    std::unordered_map<std::string, std::string> ours_;  // under m_: what we offer, by type
};

}  // namespace morvask::gnome
