#pragma once
// The keys that travel between the two computers, as Windows virtual-key
// codes (VK) on the wire and X keysyms on this computer. A key is named by
// the keysym on its first (unshifted) level: XK_a, not XK_A; XK_KP_0 for
// keypad 0. Keys outside the table (Caps Lock, Insert, the modifiers
// themselves) are not carried; modifiers travel as the VK codes of
// Injector.
//
// Built once on first use and read-only afterwards: safe from any thread.
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace morvask {

struct KeyMap {
    struct Key {
        std::uint32_t keysym;
        std::int32_t vk;
    };

    // The 89 keys, keysym to VK. Return and keypad Enter are both VK 13.
    static const std::vector<Key>& keys();
    static const std::unordered_map<std::uint32_t, std::int32_t>& keysymToVK();
    // The reverse, 88 entries: of two keys with one VK the one with the
    // smaller keysym wins, so VK 13 is Return, never keypad Enter.
    static const std::unordered_map<std::int32_t, std::uint32_t>& vkToKeysym();

    static std::optional<std::int32_t> vkOf(std::uint32_t keysym);
    static std::optional<std::uint32_t> keysymOf(std::int32_t vk);
};

}  // namespace morvask
