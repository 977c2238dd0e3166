#pragma once
// The modifier keys that the sessions of one sharing engine hold down.
//
// Every session injects through the same keyboard of the display, where a
// modifier is simply down or up. This record knows how many sessions hold
// each one: the key goes down with the first holder and up with the last,
// and while one session posts a key or click, the modifiers that only other
// sessions hold are lifted around it (host/injector.cpp). The lock keeps
// that sequence whole against the other sessions.
//
// Ownership: one per SharingEngine (and per test that makes Injectors of
// its own); each Injector holds it by reference, so it must outlive them.
// Threads: any thread, under `lock`.
#include <array>
#include <cstddef>
#include <mutex>

namespace morvask {

struct HeldModifiers {
    // Shift, Control, Alt, Super, in the order of the injector's table.
    static constexpr std::size_t kCount = 4;
    std::mutex lock;
    std::array<int, kCount> holders{};
};

}  // namespace morvask
