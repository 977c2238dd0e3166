// The key table, checked against the keysym names X itself knows, grouped by
// the kind of mistake a table like this tends to have.
#include <gtest/gtest.h>
// After GoogleTest: Xlib defines macros such as None and Bool.
#include <X11/Xlib.h>

#include <set>
#include <string>
#include <vector>

#include "host/key_map.h"

using namespace morvask;

namespace {

struct Case {
    const char* keysym;  // as XStringToKeysym knows it
    int vk;
};

std::uint32_t sym(const char* name) {
    KeySym k = XStringToKeysym(name);
    EXPECT_NE(k, static_cast<KeySym>(NoSymbol)) << name;
    return static_cast<std::uint32_t>(k);
}

void expectBothWays(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(KeyMap::vkOf(sym(c.keysym)), c.vk) << c.keysym;
        EXPECT_EQ(KeyMap::keysymOf(c.vk), sym(c.keysym)) << "VK " << c.vk;
    }
}

}  // namespace

TEST(KeyMap, LettersAreTheUnshiftedKeysyms) {
    std::vector<Case> cases;
    static const char* names[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m",
                                  "n", "o", "p", "q", "r", "s", "t", "u", "v", "w", "x", "y", "z"};
    for (int i = 0; i < 26; ++i) cases.push_back({names[i], 65 + i});
    expectBothWays(cases);
    EXPECT_FALSE(KeyMap::vkOf(sym("A"))) << "shifted letters are not keys of their own";
}

TEST(KeyMap, MainBlockDigitsInOrder) {
    expectBothWays({{"0", 48}, {"1", 49}, {"2", 50}, {"3", 51}, {"4", 52},
                    {"5", 53}, {"6", 54}, {"7", 55}, {"8", 56}, {"9", 57}});
}

TEST(KeyMap, KeypadKeysAreNotTheMainBlockKeys) {
    expectBothWays({{"KP_0", 96}, {"KP_1", 97}, {"KP_2", 98}, {"KP_3", 99}, {"KP_4", 100},
                    {"KP_5", 101}, {"KP_6", 102}, {"KP_7", 103}, {"KP_8", 104}, {"KP_9", 105},
                    {"KP_Multiply", 106}, {"KP_Add", 107}, {"KP_Subtract", 109}, {"KP_Decimal", 110},
                    {"KP_Divide", 111}, {"minus", 189}, {"period", 190}, {"slash", 191}});
}

TEST(KeyMap, ReturnAndKeypadEnterShareVk13WhichMeansReturn) {
    EXPECT_EQ(KeyMap::vkOf(sym("Return")), 13);
    EXPECT_EQ(KeyMap::vkOf(sym("KP_Enter")), 13);
    EXPECT_EQ(KeyMap::keysymOf(13), sym("Return"));
}

TEST(KeyMap, PunctuationUsesTheOemCodes) {
    expectBothWays({{"equal", 187}, {"bracketleft", 219}, {"bracketright", 221}, {"apostrophe", 222},
                    {"semicolon", 186}, {"backslash", 220}, {"comma", 188}, {"grave", 192}});
}

TEST(KeyMap, FunctionKeysInOrder) {
    expectBothWays({{"F1", 112}, {"F2", 113}, {"F3", 114}, {"F4", 115}, {"F5", 116}, {"F6", 117},
                    {"F7", 118}, {"F8", 119}, {"F9", 120}, {"F10", 121}, {"F11", 122}, {"F12", 123}});
}

TEST(KeyMap, EditingAndNavigation) {
    expectBothWays({{"Tab", 9}, {"space", 32}, {"BackSpace", 8}, {"Escape", 27}, {"Delete", 46},
                    {"Home", 36}, {"End", 35}, {"Prior", 33}, {"Next", 34},
                    {"Left", 37}, {"Up", 38}, {"Right", 39}, {"Down", 40}});
}

TEST(KeyMap, KeysOutsideTheTableAreNotCarried) {
    for (const char* n : {"Caps_Lock", "Insert", "Shift_L", "Control_L", "Alt_L", "Super_L", "Num_Lock", "F13"})
        EXPECT_FALSE(KeyMap::vkOf(sym(n))) << n;
    for (int vk : {0, 16, 17, 18, 20, 45, 91, 92, 144, -1, 1000})
        EXPECT_FALSE(KeyMap::keysymOf(vk)) << "VK " << vk;
}

TEST(KeyMap, SizesAndReverseTable) {
    EXPECT_EQ(KeyMap::keys().size(), 89u);
    EXPECT_EQ(KeyMap::keysymToVK().size(), 89u) << "a keysym occurs twice";
    EXPECT_EQ(KeyMap::vkToKeysym().size(), 88u);
    for (const auto& k : KeyMap::keys()) {
        if (k.keysym == sym("KP_Enter")) continue;
        EXPECT_EQ(KeyMap::keysymOf(k.vk), k.keysym) << "VK " << k.vk;
    }
}
