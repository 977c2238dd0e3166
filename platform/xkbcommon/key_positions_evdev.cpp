// The keyboard of a Wayland session by physical key: XKB key codes (evdev
// codes + 8, what the toolkit reports as the native scan code there) and
// the XKB key names of the evdev key codes, which are the same whatever the
// layout. The compositor does not hand out its keymap to us outside a
// keyboard focus, and the names do not need it.
#include <xkbcommon/xkbcommon.h>

#include <string>
#include <unordered_map>

#include "platform/key_positions.h"

namespace morvask {
namespace {

class EvdevKeyPositions final : public KeyPositions {
public:
    EvdevKeyPositions() { refresh(); }

    std::optional<std::string> nameOf(unsigned keycode) override {
        const auto it = nameOf_.find(keycode);
        if (it == nameOf_.end()) return std::nullopt;
        return it->second;
    }
    std::optional<unsigned> keycodeOf(std::string_view name) override {
        const auto it = codeOf_.find(std::string(name));
        if (it == codeOf_.end()) return std::nullopt;
        return it->second;
    }
    void refresh() override {
        nameOf_.clear();
        codeOf_.clear();
        xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
        if (!ctx) return;
        const xkb_rule_names names{"evdev", "pc105", "us", "", ""};
        if (xkb_keymap* map = xkb_keymap_new_from_names(ctx, &names, XKB_KEYMAP_COMPILE_NO_FLAGS)) {
            for (xkb_keycode_t kc = xkb_keymap_min_keycode(map); kc <= xkb_keymap_max_keycode(map); ++kc) {
                const char* name = xkb_keymap_key_get_name(map, kc);
                if (!name) continue;
                nameOf_.emplace(kc, name);
                codeOf_.emplace(name, kc);
            }
            xkb_keymap_unref(map);
        }
        xkb_context_unref(ctx);
    }

private:
    std::unordered_map<unsigned, std::string> nameOf_;
    std::unordered_map<std::string, unsigned> codeOf_;
};

}  // namespace

std::unique_ptr<KeyPositions> openEvdevKeyPositions() {
    auto k = std::make_unique<EvdevKeyPositions>();
    if (!k->keycodeOf("AC01")) return nullptr;
    return k;
}

}  // namespace morvask
