#pragma once
// Drawing on an X display from a test, through a connection of its own.
#include <X11/Xlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace morvask::test {

class XDraw {
public:
    // The display named by DISPLAY, or the one given.
    explicit XDraw(const char* name = nullptr) : d_(XOpenDisplay(name)) {
        if (!d_) throw std::runtime_error("cannot open the X display");
        gc_ = XCreateGC(d_, root(), 0, nullptr);
    }
    ~XDraw() {
        XFreeGC(d_, gc_);
        XCloseDisplay(d_);
    }
    XDraw(const XDraw&) = delete;
    XDraw& operator=(const XDraw&) = delete;

    Display* display() const { return d_; }
    Window root() const { return DefaultRootWindow(d_); }
    int width() const { return DisplayWidth(d_, DefaultScreen(d_)); }
    int height() const { return DisplayHeight(d_, DefaultScreen(d_)); }

    // rgb as 0xRRGGBB on a 24-bit TrueColor screen. Returns once the server
    // has drawn it.
    void fill(int x, int y, int w, int h, std::uint32_t rgb) {
        XSetForeground(d_, gc_, rgb);
        XFillRectangle(d_, root(), gc_, x, y, w, h);
        XSync(d_, False);
    }
    void clear(std::uint32_t rgb = 0) { fill(0, 0, width(), height(), rgb); }

private:
    Display* d_;
    GC gc_;
};

}  // namespace morvask::test
