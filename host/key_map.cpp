/*
 * Translates between X11 keysyms and Windows virtual-key codes, both ways, from a single table.
 * Two hash maps are derived from that table on first use, one per direction, and the lookups
 * answer from them, with nullopt for a key the table lacks. Table and maps are function-local
 * statics, so they are built once even when threads race for them, and they stay constant
 * afterwards.
 */
#include "host/key_map.h"

#define XK_MISCELLANY
#define XK_LATIN1
#include <X11/keysymdef.h>

#include <algorithm>

namespace morvask {

// Letters are listed by their lowercase keysyms only, so XK_A finds nothing, although VK 65 to 90
// equal the uppercase ASCII codes.
const std::vector<KeyMap::Key>& KeyMap::keys() {
    static const std::vector<Key> table = {
        // Letters
        {XK_a, 65}, {XK_b, 66}, {XK_c, 67}, {XK_d, 68}, {XK_e, 69}, {XK_f, 70}, {XK_g, 71},
        {XK_h, 72}, {XK_i, 73}, {XK_j, 74}, {XK_k, 75}, {XK_l, 76}, {XK_m, 77}, {XK_n, 78},
        {XK_o, 79}, {XK_p, 80}, {XK_q, 81}, {XK_r, 82}, {XK_s, 83}, {XK_t, 84}, {XK_u, 85},
        {XK_v, 86}, {XK_w, 87}, {XK_x, 88}, {XK_y, 89}, {XK_z, 90},
        // Digits of the main block
        {XK_0, 48}, {XK_1, 49}, {XK_2, 50}, {XK_3, 51}, {XK_4, 52},
        {XK_5, 53}, {XK_6, 54}, {XK_7, 55}, {XK_8, 56}, {XK_9, 57},
        // Punctuation
        {XK_equal, 187}, {XK_minus, 189}, {XK_bracketleft, 219}, {XK_bracketright, 221},
        {XK_apostrophe, 222}, {XK_semicolon, 186}, {XK_backslash, 220}, {XK_comma, 188},
        {XK_slash, 191}, {XK_period, 190}, {XK_grave, 192},
        // Editing and whitespace
        {XK_Return, 13}, {XK_Tab, 9}, {XK_space, 32}, {XK_BackSpace, 8}, {XK_Escape, 27},
        {XK_Delete, 46},
        // Keypad
        {XK_KP_Decimal, 110}, {XK_KP_Multiply, 106}, {XK_KP_Add, 107}, {XK_KP_Divide, 111},
        {XK_KP_Enter, 13}, {XK_KP_Subtract, 109},
        {XK_KP_0, 96}, {XK_KP_1, 97}, {XK_KP_2, 98}, {XK_KP_3, 99}, {XK_KP_4, 100},
        {XK_KP_5, 101}, {XK_KP_6, 102}, {XK_KP_7, 103}, {XK_KP_8, 104}, {XK_KP_9, 105},
        // Function keys
        {XK_F1, 112}, {XK_F2, 113}, {XK_F3, 114}, {XK_F4, 115}, {XK_F5, 116}, {XK_F6, 117},
        {XK_F7, 118}, {XK_F8, 119}, {XK_F9, 120}, {XK_F10, 121}, {XK_F11, 122}, {XK_F12, 123},
        // Navigation
        {XK_Home, 36}, {XK_End, 35}, {XK_Prior, 33}, {XK_Next, 34},
        {XK_Left, 37}, {XK_Right, 39}, {XK_Up, 38}, {XK_Down, 40},
    };
    return table;
}

const std::unordered_map<std::uint32_t, std::int32_t>& KeyMap::keysymToVK() {
    static const auto map = [] {
        std::unordered_map<std::uint32_t, std::int32_t> m;
        // Each keysym occurs once in the table, so emplace drops nothing here; XK_Return and
        // XK_KP_Enter both lead to 13.
        for (const auto& k : keys()) m.emplace(k.keysym, k.vk);
        return m;
    }();
    return map;
}

const std::unordered_map<std::int32_t, std::uint32_t>& KeyMap::vkToKeysym() {
    static const auto map = [] {
        std::vector<Key> sorted = keys();
        // Makes the choice for a shared VK independent of the table's order: XK_Return (0xff0d)
        // sorts before XK_KP_Enter (0xff8d), so 13 leads back to XK_Return, and keypad Enter does
        // not survive a round trip.
        std::sort(sorted.begin(), sorted.end(), [](const Key& a, const Key& b) { return a.keysym < b.keysym; });
        std::unordered_map<std::int32_t, std::uint32_t> m;
        for (const auto& k : sorted) m.emplace(k.vk, k.keysym);  // keeps the first keysym per VK
        return m;
    }();
    return map;
}

std::optional<std::int32_t> KeyMap::vkOf(std::uint32_t keysym) {
    const auto& m = keysymToVK();
    auto it = m.find(keysym);
    if (it == m.end()) return std::nullopt;
    return it->second;
}

std::optional<std::uint32_t> KeyMap::keysymOf(std::int32_t vk) {
    const auto& m = vkToKeysym();
    auto it = m.find(vk);
    if (it == m.end()) return std::nullopt;
    return it->second;
}

}  // namespace morvask
