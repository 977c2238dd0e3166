#pragma once
// XKB key names of an X display's keyboard, read from the server.
#include <X11/Xlib.h>

#include <string>
#include <unordered_map>

namespace morvask::x11 {

struct XkbKeyNames {
    std::unordered_map<std::string, unsigned> codeOf;  // names and aliases
    std::unordered_map<unsigned, std::string> nameOf;
};

// Empty when the display has no XKB extension.
XkbKeyNames readXkbKeyNames(Display* d);

}  // namespace morvask::x11
