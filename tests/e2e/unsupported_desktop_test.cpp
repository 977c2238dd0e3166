// The desktop program on a Wayland session whose compositor offers no
// GNOME remote-desktop services: the session says "wayland" and its bus has
// no Mutter. The program's window shows (through Xwayland's stand-in, a
// private Xvfb), starting to share says in Turkish that this desktop cannot
// be shared yet and opens no port, and the rest of the program works on.
#include <gtest/gtest.h>

#include "core/error.h"
#include "core/ids.h"
#include "net/sock.h"
#include "tests/e2e/desktop.h"
#include "tests/support/loopback.h"

using namespace morvask;
using namespace morvask::test;

namespace {

TEST(UnsupportedDesktop, StartingToShareSaysWhyAndTheProgramGoesOn) {
    Desktop desk("wayland-other", "1280x800", 9);
    ASSERT_TRUE(desk.start({"XDG_SESSION_TYPE=wayland", "WAYLAND_DISPLAY=wayland-elsewhere"}))
        << desk.app().output();
    EXPECT_NE(desk.app().output().find("morvask: bu masaüstü paylaşılamıyor"), std::string::npos)
        << desk.app().output();

    // "Paylaşımı Başlat": the reason in the status line and in a message box.
    ASSERT_TRUE(desk.clickShare(16 + 75, 214 + 17));
    EXPECT_TRUE(desk.waitStatus("Bu masaüstü henüz paylaşılamıyor")) << desk.app().output();
    const auto box = desk.waitOther("Morvask");
    ASSERT_TRUE(box) << "no message box";
    EXPECT_FALSE(portAccepts(kPort));
    ASSERT_TRUE(desk.key("Return"));
    EXPECT_TRUE(waitUntil([&] { return desk.wm().windows("Morvask").size() == 1; })) << "the message box stays";

    // Asked again, it says so again; the program is still there.
    const int before = desk.statusCount("Bu masaüstü henüz paylaşılamıyor");
    ASSERT_TRUE(desk.clickShare(16 + 75, 214 + 17));
    EXPECT_TRUE(desk.waitStatus("Bu masaüstü henüz paylaşılamıyor", before)) << desk.app().output();
    const auto again = desk.waitOther("Morvask");
    ASSERT_TRUE(again);
    ASSERT_TRUE(desk.key("Return"));
    EXPECT_TRUE(waitUntil([&] { return desk.wm().windows("Morvask").size() == 1; }));
    EXPECT_FALSE(portAccepts(kPort));
    EXPECT_EQ(desk.app().stop(), 0) << desk.app().output();
}

}  // namespace
