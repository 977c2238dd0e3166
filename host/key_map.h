#pragma once
// The keys that travel between the two computers, as Windows virtual-key
// codes (VK) on the wire and physical keys, named by XKB key name, on this
// computer (the table itself is core/keys.h, shared with the viewer). The
// character a key produces is whatever this computer's layout puts on it.
// Keys outside the table (Caps Lock, Insert, the modifiers themselves) are
// not carried; modifiers travel as the VK codes of Injector.
//
// Constant data: safe from any thread.
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/keys.h"

namespace morvask {

struct KeyMap {
    // The 89 keys. Return and keypad Enter are both VK 13.
    static std::span<const PhysicalKey> keys() { return physicalKeys(); }
    static std::optional<std::int32_t> vkOf(std::string_view xkbName) { return vkOfKeyName(xkbName); }
    // 88 VKs: VK 13 is Return, never keypad Enter.
    static std::optional<std::string_view> keyNameOf(std::int32_t vk) { return keyNameOfVk(vk); }
};

}  // namespace morvask
