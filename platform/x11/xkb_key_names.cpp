// Key codes by XKB key name (XkbGetNames), and the KeyPositions service.
#include "platform/x11/xkb_key_names.h"

#include <X11/XKBlib.h>

#include <cstring>

#include "platform/key_positions.h"
#include "platform/x11/x11_display.h"

namespace morvask::x11 {
namespace {

// A key name fills a fixed field of XkbKeyNameLength (4) bytes with no terminator when full, as
// "AC01" does, so the scan must be bounded.
std::string nameText(const char* n) { return std::string(n, strnlen(n, XkbKeyNameLength)); }

}  // namespace

XkbKeyNames readXkbKeyNames(Display* d) {
    XkbKeyNames out;
    int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (!XkbQueryExtension(d, &opcode, &event, &error, &major, &minor)) return out;
    // Asking for no map parts still yields a description with the key code range, which
    // XkbGetNames then fills with names.
    XkbDescPtr xkb = XkbGetMap(d, 0, XkbUseCoreKbd);
    if (!xkb) return out;
    if (XkbGetNames(d, XkbKeyNamesMask | XkbKeyAliasesMask, xkb) == Success && xkb->names && xkb->names->keys) {
        for (int kc = xkb->min_key_code; kc <= xkb->max_key_code; ++kc) {
            const std::string name = nameText(xkb->names->keys[kc].name);
            if (name.empty()) continue;
            out.nameOf.emplace(unsigned(kc), name);
            // emplace keeps the first entry, so a name borne by two key codes stays with the lower
            // one.
            out.codeOf.emplace(name, unsigned(kc));
        }
        // An alias names the key of its real name.
        for (int i = 0; i < xkb->names->num_key_aliases && xkb->names->key_aliases; ++i) {
            const auto& a = xkb->names->key_aliases[i];
            const auto real = out.codeOf.find(nameText(a.real));
            // Aliases go into codeOf only: nameOf keeps giving the real name, and an alias spelled
            // like a name already there changes nothing.
            if (real != out.codeOf.end()) out.codeOf.emplace(nameText(a.alias), real->second);
        }
    }
    XkbFreeKeyboard(xkb, 0, True);
    return out;
}

}  // namespace morvask::x11

namespace morvask {
namespace {

class XkbKeyPositions final : public KeyPositions {
public:
    explicit XkbKeyPositions(x11::DisplayPtr d) : d_(std::move(d)) { refresh(); }

    std::optional<std::string> nameOf(unsigned keycode) override {
        const auto it = names_.nameOf.find(keycode);
        if (it == names_.nameOf.end()) return std::nullopt;
        return it->second;
    }
    std::optional<unsigned> keycodeOf(std::string_view name) override {
        const auto it = names_.codeOf.find(std::string(name));
        if (it == names_.codeOf.end()) return std::nullopt;
        return it->second;
    }
    // Both maps are replaced together; if the read fails they end up empty, and lookups find
    // nothing until a later refresh succeeds.
    void refresh() override { names_ = x11::readXkbKeyNames(d_.get()); }

private:
    x11::DisplayPtr d_;
    x11::XkbKeyNames names_;
};

}  // namespace

std::unique_ptr<KeyPositions> openKeyPositions(const std::string& displayName) {
    x11::DisplayPtr d = displayName.empty() ? x11::openDisplay() : x11::DisplayPtr(XOpenDisplay(displayName.c_str()));
    if (!d) return nullptr;
    auto k = std::make_unique<XkbKeyPositions>(std::move(d));
    // Probes for one key name: a failed read left the maps empty, and the caller then gets null
    // instead of a service that finds nothing.
    if (!k->keycodeOf("AC01")) return nullptr;
    return k;
}

}  // namespace morvask
