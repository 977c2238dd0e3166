// The key table: every key's XKB name resolved on a real X server with a US
// layout must carry the US symbol of its VK, grouped by the kind of mistake
// a table like this tends to have.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/key_map.h"
#include "platform/key_positions.h"
#include "tests/support/xkb_layout.h"
#include "tests/support/xvfb.h"
// After GoogleTest: Xlib defines macros such as None and Bool.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

using namespace morvask;

namespace {

struct Case {
    const char* keysym;  // the symbol a US layout puts on the key, as XStringToKeysym knows it
    int vk;
};

std::uint32_t sym(const char* name) {
    KeySym k = XStringToKeysym(name);
    EXPECT_NE(k, static_cast<KeySym>(NoSymbol)) << name;
    return static_cast<std::uint32_t>(k);
}

// One US keyboard for the whole program.
struct UsKeyboard {
    UsKeyboard() : xvfb("640x480"), scoped(xvfb.display()) {
        if (!test::setLayout(xvfb.display(), "us")) throw std::runtime_error("setxkbmap us failed");
        display = XOpenDisplay(xvfb.display().c_str());
        positions = openKeyPositions();
    }
    ~UsKeyboard() {
        if (display) XCloseDisplay(display);
    }
    // The symbol of the key with this XKB name at a shift level.
    std::uint32_t symbolAt(std::string_view name, int level = 0) {
        const auto kc = positions->keycodeOf(name);
        if (!kc) return 0;
        return static_cast<std::uint32_t>(XkbKeycodeToKeysym(display, static_cast<KeyCode>(*kc), 0, level));
    }
    test::Xvfb xvfb;
    test::ScopedDisplay scoped;
    Display* display = nullptr;
    std::unique_ptr<KeyPositions> positions;
};

UsKeyboard& us() {
    static UsKeyboard k;
    return k;
}

void expectBothWays(const std::vector<Case>& cases) {
    ASSERT_TRUE(us().positions);
    for (const auto& c : cases) {
        const auto name = KeyMap::keyNameOf(c.vk);
        ASSERT_TRUE(name) << "VK " << c.vk;
        // Keypad digits and the decimal point carry their symbol on the
        // Num Lock level.
        const int level = std::string_view(c.keysym).starts_with("KP_") && us().symbolAt(*name) != sym(c.keysym);
        EXPECT_EQ(us().symbolAt(*name, level), sym(c.keysym)) << c.keysym << " at " << *name;
        EXPECT_EQ(KeyMap::vkOf(*name), c.vk) << *name;
    }
}

}  // namespace

TEST(KeyMap, LettersAreTheUnshiftedKeysyms) {
    std::vector<Case> cases;
    static const char* names[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m",
                                  "n", "o", "p", "q", "r", "s", "t", "u", "v", "w", "x", "y", "z"};
    for (int i = 0; i < 26; ++i) cases.push_back({names[i], 65 + i});
    expectBothWays(cases);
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
    EXPECT_EQ(KeyMap::vkOf("RTRN"), 13);
    EXPECT_EQ(KeyMap::vkOf("KPEN"), 13);
    EXPECT_EQ(KeyMap::keyNameOf(13), "RTRN");
    EXPECT_EQ(us().symbolAt("KPEN"), sym("KP_Enter"));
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
    for (const char* n : {"CAPS", "INS", "LFSH", "LCTL", "LALT", "LWIN", "NMLK", "FK13", "LSGT", "ac01", ""})
        EXPECT_FALSE(KeyMap::vkOf(n)) << n;
    for (int vk : {0, 16, 17, 18, 20, 45, 91, 92, 144, -1, 1000})
        EXPECT_FALSE(KeyMap::keyNameOf(vk)) << "VK " << vk;
}

TEST(KeyMap, SizesAndReverseTable) {
    EXPECT_EQ(KeyMap::keys().size(), 89u);
    std::set<std::string_view> names;
    std::set<int> vks;
    for (const auto& k : KeyMap::keys()) {
        names.insert(k.xkbName);
        vks.insert(k.vk);
        EXPECT_TRUE(us().positions->keycodeOf(k.xkbName)) << k.xkbName << " is not a key of the server";
        if (k.xkbName != "KPEN") {
            EXPECT_EQ(KeyMap::keyNameOf(k.vk), k.xkbName) << "VK " << k.vk;
        }
    }
    EXPECT_EQ(names.size(), 89u) << "a key name occurs twice";
    EXPECT_EQ(vks.size(), 88u);
}
