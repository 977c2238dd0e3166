#pragma once
// Replays one viewer's mouse and keyboard on this computer.
//
// One Injector per host session, used only by that session's thread. Its
// modifiers are its own: a key or click carries exactly the modifiers this
// viewer holds, not those another viewer holds at the same time. When the
// session ends (the Injector is destroyed, or releaseAll) every key and
// button this viewer still holds is released, so nothing stays stuck down
// for the local user. The modifiers that several viewers hold at once are
// counted in the engine's HeldModifiers (host/held_modifiers.h), which every
// Injector of that engine shares.
//
// Where input cannot be injected (no display, or no XTEST extension) every
// call does nothing; available() tells (and the desktop's inputAvailable).
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "host/held_modifiers.h"
#include "platform/input_injection.h"

namespace morvask {

class Injector {
public:
    // Mouse actions of the mouse message.
    static constexpr std::uint8_t kMove = 0, kPress = 1, kRelease = 2, kWheel = 3;
    // Modifier VK codes; Control stands for this computer's Control key.
    static constexpr std::int32_t kVkShift = 16, kVkControl = 17, kVkAlt = 18, kVkLeftWin = 91, kVkRightWin = 92;
    // Most wheel notches replayed for one message (each is a press and a release).
    static constexpr int kMaxNotches = 100;

    enum Modifier : unsigned { shift = 1, control = 2, alt = 4, super = 8 };

    // Injects through `sink` (the desktop's input, Desktop::openInput); null
    // means input is unavailable. `held` is shared with the other Injectors
    // of the same desktop and must outlive this one.
    Injector(HeldModifiers& held, std::unique_ptr<InputInjection> sink);
    ~Injector();
    Injector(const Injector&) = delete;
    Injector& operator=(const Injector&) = delete;

    bool available() const { return sink_ != nullptr; }

    // action 0 move, 1 press, 2 release, 3 wheel (120 a notch, positive up);
    // button 0 left, 1 right, 2 middle (other values act as the middle
    // button); x and y in the main display's pixels, clamped onto it.
    // Other actions are ignored.
    void mouse(std::uint8_t action, std::uint8_t button, std::int32_t x, std::int32_t y, std::int32_t wheel);
    // A key by VK; modifiers by their VK codes; unmapped keys are ignored.
    void key(bool down, std::int32_t vk);
    void setMod(Modifier m, bool down);
    // Releases every key and button this viewer still holds.
    void releaseAll();

    unsigned flags() const { return flags_; }
    const std::set<int>& buttons() const { return buttons_; }

    // Notches for a wheel delta: delta / 120 towards zero from one notch up;
    // smaller deltas count as one notch, up when positive, down otherwise.
    static int wheelNotches(std::int32_t wheel);

private:
    void postButton(int button, bool down);

    HeldModifiers& held_;
    std::unique_ptr<InputInjection> sink_;
    unsigned flags_ = 0;
    std::set<int> buttons_;
    std::set<std::string> keys_;  // XKB names of keys this viewer holds down
};

}  // namespace morvask
