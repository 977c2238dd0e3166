// Input injection on X11 through the XTEST extension, on its desktop's one
// input connection (Connections::input), taken for each call.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "platform/input_injection.h"
#include "platform/x11/shared_display.h"
#include "platform/x11/x11_display.h"
#include "platform/x11/xkb_key_names.h"

namespace morvask {
namespace {

// Turns pointer, button and key requests into XTEST fake events, and answers where the main
// display lies and whether a key is down. The object keeps no display between calls: each method
// that needs the server takes a lease, so threads sharing the connection take turns and a
// connection that broke is replaced at the next call. Without a lease, pointer and button events
// are dropped silently, while the other methods return false or no value.
class XTestInjection final : public InputInjection {
public:
    static std::unique_ptr<XTestInjection> open(std::shared_ptr<x11::Connections> connections) {
        auto lease = connections->input().lease();
        if (!lease) return nullptr;
        int ev = 0, err = 0, major = 0, minor = 0;
        if (!XTestQueryExtension(lease.get(), &ev, &err, &major, &minor)) return nullptr;
        auto names = x11::readXkbKeyNames(lease.get());
        // A connection that broke during the read may have left the name table incomplete, and
        // keyAt relies on it for the object's whole life.
        if (lease.lost()) return nullptr;
        return std::unique_ptr<XTestInjection>(new XTestInjection(std::move(connections), std::move(names)));
    }

    std::optional<PixelRect> mainDisplay() override {
        auto lease = c_->input().lease();
        if (!lease) return std::nullopt;
        auto r = x11::mainDisplayRect(lease.get());
        if (lease.lost()) return std::nullopt;
        return r;
    }

    void movePointer(int x, int y) override {
        auto lease = c_->input().lease();
        if (!lease) return;
        // Declared after the lease, so it is destroyed first, while this thread still holds the
        // connection.
        x11::ErrorTrap trap(lease.get());
        // The last argument is a delay in milliseconds, not a timestamp; CurrentTime is 0, so the
        // event is not held back.
        XTestFakeMotionEvent(lease.get(), DefaultScreen(lease.get()), x, y, CurrentTime);
    }

    void button(PointerButton b, bool down) override {
        unsigned n = 1;
        switch (b) {
            case PointerButton::left: n = 1; break;
            case PointerButton::middle: n = 2; break;
            case PointerButton::right: n = 3; break;
            // Core X11 has no wheel event: a notch is a press and release of button 4 or 5.
            case PointerButton::wheelUp: n = 4; break;
            case PointerButton::wheelDown: n = 5; break;
        }
        auto lease = c_->input().lease();
        if (!lease) return;
        x11::ErrorTrap trap(lease.get());
        XTestFakeButtonEvent(lease.get(), n, down ? True : False, CurrentTime);
    }

    bool key(std::uint32_t keysym, bool down) override {
        auto lease = c_->input().lease();
        if (!lease) return false;
        // Finds a key that carries the keysym at any shift level and presses no modifiers: 'a' and
        // 'A' normally give the same keycode, so Shift must be sent separately.
        const KeyCode kc = XKeysymToKeycode(lease.get(), keysym);
        if (kc == 0) return false;
        x11::ErrorTrap trap(lease.get());
        XTestFakeKeyEvent(lease.get(), kc, down ? True : False, CurrentTime);
        return true;
    }

    bool keyAt(std::string_view xkbName, bool down) override {
        // Looked up before leasing, so an unknown name fails without waiting for the connection.
        const auto it = names_.codeOf.find(std::string(xkbName));
        if (it == names_.codeOf.end()) return false;
        auto lease = c_->input().lease();
        if (!lease) return false;
        x11::ErrorTrap trap(lease.get());
        XTestFakeKeyEvent(lease.get(), it->second, down ? True : False, CurrentTime);
        return true;
    }

    bool isKeyDown(std::uint32_t keysym) override {
        auto lease = c_->input().lease();
        if (!lease) return false;
        const KeyCode kc = XKeysymToKeycode(lease.get(), keysym);
        if (kc == 0) return false;
        char keys[32] = {};
        XQueryKeymap(lease.get(), keys);
        if (lease.lost()) return false;
        // The keymap has one bit per keycode, lowest bit first: keycode 38 is bit 6 of byte 4.
        return (keys[kc / 8] >> (kc % 8)) & 1;
    }

private:
    XTestInjection(std::shared_ptr<x11::Connections> connections, x11::XkbKeyNames names)
        : c_(std::move(connections)), names_(std::move(names)) {}

    const std::shared_ptr<x11::Connections> c_;
    x11::XkbKeyNames names_;  // read once per session
};

}  // namespace

namespace x11 {

std::unique_ptr<InputInjection> openInputInjection(std::shared_ptr<Connections> connections) {
    return XTestInjection::open(std::move(connections));
}

}  // namespace x11
}  // namespace morvask
