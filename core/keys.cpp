/*
 * Translates between XKB key names and virtual-key codes through one constant table, which both
 * lookups scan from the top. Names are unique in it but codes are not, so its order decides which
 * name a shared code gives back.
 */
#include "core/keys.h"

#include <array>

namespace morvask {
namespace {

// The size must change along with the entries: too many do not compile, while too few leave empty
// entries at the end, which a lookup of an empty name or of code 0 would then match.
constexpr std::array<PhysicalKey, 89> kKeys{{
    // Letters, by their place on a US keyboard.
    {"AC01", 65}, {"AB05", 66}, {"AB03", 67}, {"AC03", 68}, {"AD03", 69}, {"AC04", 70}, {"AC05", 71},
    {"AC06", 72}, {"AD08", 73}, {"AC07", 74}, {"AC08", 75}, {"AC09", 76}, {"AB07", 77}, {"AB06", 78},
    {"AD09", 79}, {"AD10", 80}, {"AD01", 81}, {"AD04", 82}, {"AC02", 83}, {"AD05", 84}, {"AD07", 85},
    {"AB04", 86}, {"AD02", 87}, {"AB02", 88}, {"AD06", 89}, {"AB01", 90},
    // Digits of the main block.
    {"AE10", 48}, {"AE01", 49}, {"AE02", 50}, {"AE03", 51}, {"AE04", 52},
    {"AE05", 53}, {"AE06", 54}, {"AE07", 55}, {"AE08", 56}, {"AE09", 57},
    // Punctuation keys: = - [ ] ' ; \ , / . `
    {"AE12", 187}, {"AE11", 189}, {"AD11", 219}, {"AD12", 221}, {"AC11", 222}, {"AC10", 186},
    {"BKSL", 220}, {"AB08", 188}, {"AB10", 191}, {"AB09", 190}, {"TLDE", 192},
    // Editing and whitespace.
    {"RTRN", 13}, {"TAB", 9}, {"SPCE", 32}, {"BKSP", 8}, {"ESC", 27}, {"DELE", 46},
    // Keypad.
    {"KPDL", 110}, {"KPMU", 106}, {"KPAD", 107}, {"KPDV", 111}, {"KPEN", 13}, {"KPSU", 109},
    {"KP0", 96}, {"KP1", 97}, {"KP2", 98}, {"KP3", 99}, {"KP4", 100},
    {"KP5", 101}, {"KP6", 102}, {"KP7", 103}, {"KP8", 104}, {"KP9", 105},
    // Function keys.
    {"FK01", 112}, {"FK02", 113}, {"FK03", 114}, {"FK04", 115}, {"FK05", 116}, {"FK06", 117},
    {"FK07", 118}, {"FK08", 119}, {"FK09", 120}, {"FK10", 121}, {"FK11", 122}, {"FK12", 123},
    // Navigation.
    {"HOME", 36}, {"END", 35}, {"PGUP", 33}, {"PGDN", 34},
    {"LEFT", 37}, {"RGHT", 39}, {"UP", 38}, {"DOWN", 40},
}};

}  // namespace

// The span points into static storage, so it stays valid for the whole run.
std::span<const PhysicalKey> physicalKeys() { return kKeys; }

// The match is exact in case and length, so a short name such as "UP" must come without padding
// bytes.
std::optional<std::int32_t> vkOfKeyName(std::string_view name) {
    for (const auto& k : kKeys)
        if (k.xkbName == name) return k.vk;
    return std::nullopt;
}

// Not a full inverse of vkOfKeyName: "KPEN" gives 13, but 13 gives "RTRN".
std::optional<std::string_view> keyNameOfVk(std::int32_t vk) {
    // The first key in table order: RTRN comes before KPEN.
    for (const auto& k : kKeys)
        if (k.vk == vk) return k.xkbName;
    return std::nullopt;
}

}  // namespace morvask
