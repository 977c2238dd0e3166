#pragma once
// The main window's menu bar: the application menu ("Morvask Hakkında",
// the relay server's address, hide, quit) and "Düzen". Shortcuts use Ctrl
// where a Mac uses Command. The edit commands act on whichever text field
// has the keyboard focus.
//
// Threads: user-interface thread only.
#include <functional>

class QMenuBar;
class QWidget;

namespace morvask {

struct MenuActions {
    // The main window when the menu is used (absent before it is built).
    std::function<QWidget*()> window;
    std::function<void()> editRelayAddress;
    std::function<void()> quit;
};

// A menu bar without parent; the caller owns it until a window takes it.
QMenuBar* makeMenuBar(MenuActions actions);

}  // namespace morvask
