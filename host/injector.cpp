/*
 * Turns one viewer's mouse and key messages into calls on the input sink, and keeps track of what
 * that viewer holds down. Modifiers go through setMod into the shared holder counts, while
 * ordinary keys and clicks first lift the modifiers that only other viewers hold and then put them
 * back. The shared lock covers each such lift, action and restore, so sessions cannot mix their
 * modifiers. releaseAll, which the destructor also runs, undoes whatever is still recorded as
 * held.
 */
#include "host/injector.h"

#define XK_MISCELLANY
#include <X11/keysymdef.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "host/key_map.h"

namespace morvask {
namespace {

struct ModKey {
    Injector::Modifier mask;
    std::uint32_t keysym;
};
// The position in this table is also the index into HeldModifiers::holders, so reordering it
// changes which count belongs to which key.
constexpr std::array<ModKey, 4> kModKeys = {{
    {Injector::shift, XK_Shift_L},
    {Injector::control, XK_Control_L},
    {Injector::alt, XK_Alt_L},
    {Injector::super, XK_Super_L},
}};

static_assert(kModKeys.size() == HeldModifiers::kCount);

PointerButton pointerButton(int button) {
    switch (button) {
        case 0: return PointerButton::left;
        case 1: return PointerButton::right;
        default: return PointerButton::middle;
    }
}

}  // namespace

Injector::Injector(HeldModifiers& held, std::unique_ptr<InputInjection> sink) : held_(held), sink_(std::move(sink)) {}

Injector::~Injector() { releaseAll(); }

// For example 240 gives 2, -300 gives -2 and 30 gives 1; a delta of 0 counts as one notch down.
int Injector::wheelNotches(std::int32_t wheel) {
    if (wheel <= -120 || wheel >= 120) return wheel / 120;
    return wheel > 0 ? 1 : -1;
}

void Injector::mouse(std::uint8_t action, std::uint8_t button, std::int32_t x, std::int32_t y, std::int32_t wheel) {
    if (!sink_ || action > kWheel) return;
    if (action == kWheel) {
        const int n = std::clamp(wheelNotches(wheel), -kMaxNotches, kMaxNotches);
        const PointerButton b = n > 0 ? PointerButton::wheelUp : PointerButton::wheelDown;
        for (int i = 0; i < std::abs(n); ++i) {
            sink_->button(b, true);
            sink_->button(b, false);
        }
        return;
    }
    auto area = sink_->mainDisplay();
    if (!area) return;
    // Offsets are limited to 0..w-1 before the display's origin is added: on a display at x 1920
    // that is 1280 wide, x = 5000 becomes 1279 and the pointer goes to 3199.
    const int cx = std::clamp<std::int64_t>(x, 0, area->w - 1);
    const int cy = std::clamp<std::int64_t>(y, 0, area->h - 1);
    // X tracks held buttons itself: a move while one is down is a drag.
    sink_->movePointer(area->x + cx, area->y + cy);
    if (action == kPress) {
        // Recorded under the viewer's own button number, so that releaseAll can post the matching
        // release later.
        buttons_.insert(button);
        postButton(button, true);
    } else if (action == kRelease) {
        buttons_.erase(button);
        postButton(button, false);
    }
}

void Injector::postButton(int button, bool down) {
    auto& h = held_;
    std::lock_guard g(h.lock);
    std::array<bool, kModKeys.size()> lifted{};
    for (std::size_t i = 0; i < kModKeys.size(); ++i) {
        // Only a modifier whose release the sink confirmed is marked, so only those are pressed
        // again below. If this viewer holds Shift and another holds Control, Control is lifted for
        // the click and Shift stays down.
        if (!(flags_ & kModKeys[i].mask) && h.holders[i] > 0) lifted[i] = sink_->key(kModKeys[i].keysym, false);
    }
    sink_->button(pointerButton(button), down);
    for (std::size_t i = 0; i < kModKeys.size(); ++i)
        if (lifted[i]) sink_->key(kModKeys[i].keysym, true);
}

void Injector::key(bool down, std::int32_t vk) {
    if (!sink_) return;
    switch (vk) {
        case kVkShift: setMod(shift, down); return;
        case kVkControl: setMod(control, down); return;
        case kVkAlt: setMod(alt, down); return;
        case kVkLeftWin:
        case kVkRightWin: setMod(super, down); return;
        default: break;
    }
    const auto name = KeyMap::keyNameOf(vk);
    if (!name) return;
    auto& h = held_;
    std::lock_guard g(h.lock);
    std::array<bool, kModKeys.size()> lifted{};
    for (std::size_t i = 0; i < kModKeys.size(); ++i) {
        if (!(flags_ & kModKeys[i].mask) && h.holders[i] > 0) lifted[i] = sink_->key(kModKeys[i].keysym, false);
    }
    // The record changes only when the sink accepts the event: a key whose release failed stays in
    // keys_, and releaseAll tries it again.
    if (sink_->keyAt(*name, down)) {
        if (down) keys_.emplace(*name);
        else keys_.erase(std::string(*name));
    }
    for (std::size_t i = 0; i < kModKeys.size(); ++i)
        if (lifted[i]) sink_->key(kModKeys[i].keysym, true);
}

void Injector::setMod(Modifier m, bool down) {
    if (!sink_) return;
    const auto i = static_cast<std::size_t>(std::find_if(kModKeys.begin(), kModKeys.end(),
                                                         [m](const ModKey& k) { return k.mask == m; }) -
                                            kModKeys.begin());
    if (i >= kModKeys.size()) return;
    // Without this check a repeated press of a held modifier would raise the shared count twice,
    // and one release could not bring it back to 0.
    if (down == bool(flags_ & m)) return;  // already so for this viewer
    flags_ = down ? (flags_ | m) : (flags_ & ~m);
    auto& h = held_;
    std::lock_guard g(h.lock);
    // With two viewers pressing Shift the count goes 1, 2 and the key is pressed at 1; as they let
    // go it goes 1, 0 and the key is released at 0.
    h.holders[i] += down ? 1 : -1;
    // The key goes down with its first holder and up with its last.
    if (h.holders[i] == (down ? 1 : 0)) sink_->key(kModKeys[i].keysym, down);
}

void Injector::releaseAll() {
    if (!sink_) return;
    // Loops over a copy because the body erases from the set. Modifiers come last, so the buttons
    // are released while this viewer's own modifiers still apply.
    for (const std::string& k : std::set<std::string>(keys_)) {
        keys_.erase(k);
        sink_->keyAt(k, false);
    }
    for (int b : std::set<int>(buttons_)) {
        buttons_.erase(b);
        postButton(b, false);
    }
    for (const auto& k : kModKeys)
        if (flags_ & k.mask) setMod(k.mask, false);
}

}  // namespace morvask
