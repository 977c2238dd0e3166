#pragma once
// The keys that travel between the two computers. On the wire a key is a
// Windows virtual-key code (VK); each VK stands for a physical key, not a
// character: the character that arrives is the one the host's own keyboard
// layout puts on that key. A physical key is named by its XKB key name
// (AC10 is the key right of L, AE01 the key of the digit 1, KP0 keypad 0),
// which both sides resolve to key codes with their X server's own XKB names.
//
// 89 keys; Return (RTRN) and keypad Enter (KPEN) are both VK 13, and VK 13
// goes to Return. Keys outside the table (Caps Lock, Insert, the modifiers
// themselves) are not carried; modifiers travel as VK 16, 17, 18, 91, 92.
//
// Constant data: safe from any thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace morvask {

struct PhysicalKey {
    std::string_view xkbName;
    std::int32_t vk;
};

// The 89 keys in table order.
std::span<const PhysicalKey> physicalKeys();
// The VK of a key by XKB name; absent for keys that are not carried.
std::optional<std::int32_t> vkOfKeyName(std::string_view xkbName);
// The key that a VK stands for (88 VKs; VK 13 is RTRN).
std::optional<std::string_view> keyNameOfVk(std::int32_t vk);

}  // namespace morvask
