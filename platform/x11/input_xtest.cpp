// Input injection on X11 through the XTEST extension.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "platform/input_injection.h"
#include "platform/x11/x11_display.h"
#include "platform/x11/xkb_key_names.h"

namespace morvask {
namespace {

class XTestInjection final : public InputInjection {
public:
    static std::unique_ptr<XTestInjection> open() {
        x11::DisplayPtr d = x11::openDisplay();
        if (!d) return nullptr;
        int ev = 0, err = 0, major = 0, minor = 0;
        if (!XTestQueryExtension(d.get(), &ev, &err, &major, &minor)) return nullptr;
        return std::unique_ptr<XTestInjection>(new XTestInjection(std::move(d)));
    }

    std::optional<PixelRect> mainDisplay() override { return x11::mainDisplayRect(d_.get()); }

    void movePointer(int x, int y) override {
        x11::ErrorTrap trap(d_.get());
        XTestFakeMotionEvent(d_.get(), DefaultScreen(d_.get()), x, y, CurrentTime);
    }

    void button(PointerButton b, bool down) override {
        unsigned n = 1;
        switch (b) {
            case PointerButton::left: n = 1; break;
            case PointerButton::middle: n = 2; break;
            case PointerButton::right: n = 3; break;
            case PointerButton::wheelUp: n = 4; break;
            case PointerButton::wheelDown: n = 5; break;
        }
        x11::ErrorTrap trap(d_.get());
        XTestFakeButtonEvent(d_.get(), n, down ? True : False, CurrentTime);
    }

    bool key(std::uint32_t keysym, bool down) override {
        const KeyCode kc = XKeysymToKeycode(d_.get(), keysym);
        if (kc == 0) return false;
        x11::ErrorTrap trap(d_.get());
        XTestFakeKeyEvent(d_.get(), kc, down ? True : False, CurrentTime);
        return true;
    }

    bool keyAt(std::string_view xkbName, bool down) override {
        const auto it = names_.codeOf.find(std::string(xkbName));
        if (it == names_.codeOf.end()) return false;
        x11::ErrorTrap trap(d_.get());
        XTestFakeKeyEvent(d_.get(), it->second, down ? True : False, CurrentTime);
        return true;
    }

    bool isKeyDown(std::uint32_t keysym) override {
        const KeyCode kc = XKeysymToKeycode(d_.get(), keysym);
        if (kc == 0) return false;
        char keys[32] = {};
        XQueryKeymap(d_.get(), keys);
        return (keys[kc / 8] >> (kc % 8)) & 1;
    }

private:
    explicit XTestInjection(x11::DisplayPtr d) : d_(std::move(d)), names_(x11::readXkbKeyNames(d_.get())) {}

    x11::DisplayPtr d_;
    x11::XkbKeyNames names_;  // read once per session
};

}  // namespace

std::unique_ptr<InputInjection> openInputInjection() { return XTestInjection::open(); }

}  // namespace morvask
