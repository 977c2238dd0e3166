// Input through the session: the pointer by absolute position on the
// monitor's stream, buttons and the wheel, and keys by evdev code, so that
// each key is the physical key the viewer pressed and the desktop's layout
// decides its character.
#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon.h>

#include <set>

#include "platform/gnome/gnome_parts.h"

namespace morvask::gnome {

std::shared_ptr<const KeyCodes> KeyCodes::make() {
    auto out = std::make_shared<KeyCodes>();
    xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    if (!ctx) return out;
    const xkb_rule_names names{"evdev", "pc105", "us", "", ""};
    xkb_keymap* map = xkb_keymap_new_from_names(ctx, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (map) {
        // XKB key codes are evdev codes plus 8.
        const xkb_keycode_t lo = xkb_keymap_min_keycode(map), hi = xkb_keymap_max_keycode(map);
        for (xkb_keycode_t kc = lo; kc <= hi && kc >= 8; ++kc) {
            if (const char* name = xkb_keymap_key_get_name(map, kc)) out->byName.emplace(name, kc - 8);
            const xkb_keysym_t* syms = nullptr;
            const int n = xkb_keymap_key_get_syms_by_level(map, kc, 0, 0, &syms);
            for (int i = 0; i < n; ++i) out->byKeysym.emplace(syms[i], kc - 8);
        }
        xkb_keymap_unref(map);
    }
    xkb_context_unref(ctx);
    return out;
}

namespace {

class GnomeInjection final : public InputInjection {
public:
    GnomeInjection(std::shared_ptr<MutterSession> s, std::shared_ptr<const KeyCodes> keys)
        : s_(std::move(s)), keys_(std::move(keys)) {}

    std::optional<PixelRect> mainDisplay() override {
        if (s_->lost()) return std::nullopt;
        return s_->monitor().rect;
    }

    void movePointer(int x, int y) override { s_->pointerTo(x, y); }

    void button(PointerButton b, bool down) override {
        switch (b) {
            case PointerButton::left: s_->pointerButton(BTN_LEFT, down); break;
            case PointerButton::middle: s_->pointerButton(BTN_MIDDLE, down); break;
            case PointerButton::right: s_->pointerButton(BTN_RIGHT, down); break;
            // A notch is one press and release: the press turns the wheel.
            case PointerButton::wheelUp:
                if (down) s_->wheel(-1);
                break;
            case PointerButton::wheelDown:
                if (down) s_->wheel(1);
                break;
        }
    }

    bool key(std::uint32_t keysym, bool down) override {
        const auto it = keys_->byKeysym.find(keysym);
        if (it == keys_->byKeysym.end()) return false;
        post(it->second, down);
        return true;
    }

    bool keyAt(std::string_view xkbName, bool down) override {
        const auto it = keys_->byName.find(std::string(xkbName));
        if (it == keys_->byName.end()) return false;
        post(it->second, down);
        return true;
    }

    // The compositor does not tell; the keys this injection holds are known.
    bool isKeyDown(std::uint32_t keysym) override {
        const auto it = keys_->byKeysym.find(keysym);
        return it != keys_->byKeysym.end() && down_.count(it->second) != 0;
    }

private:
    void post(std::uint32_t code, bool down) {
        if (down) down_.insert(code);
        else down_.erase(code);
        s_->key(code, down);
    }

    std::shared_ptr<MutterSession> s_;
    std::shared_ptr<const KeyCodes> keys_;
    std::set<std::uint32_t> down_;
};

}  // namespace

std::unique_ptr<InputInjection> openGnomeInput(std::shared_ptr<MutterSession> session,
                                               std::shared_ptr<const KeyCodes> keys) {
    if (!session || session->lost() || !keys || keys->byName.empty()) return nullptr;
    return std::make_unique<GnomeInjection>(std::move(session), std::move(keys));
}

}  // namespace morvask::gnome
