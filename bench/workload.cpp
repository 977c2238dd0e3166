/*
 * Draws synthetic screen content straight onto the root window of whichever X display DISPLAY
 * names, so that there is something to capture and encode. One entry point paints a still desktop
 * scene once; the other keeps changing the screen, 15 steps a second, until its time is up. Each
 * call opens its own connection and closes it on return. Text and picture come from generators
 * with fixed seeds, so repeated runs draw the same content.
 */
#include "workload.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace morvask::bench {
namespace {

const char* kWords[] = {"remote", "desktop", "frame", "tile", "encode", "viewer", "host", "pointer",
                        "keyboard", "clipboard", "session", "channel", "record", "ping", "quality", "JPEG",
                        "0x7f3a", "return", "int", "std::vector<std::uint8_t>", "{", "}", ";", "//", "if", "else"};

// A xorshift sequence seeded from n picks the words, so the same n gives the same line. The loop
// stops only at 150 characters or more, which is why callers can cut to 140 or 135 and still get
// full-width lines.
std::string textLine(int n) {
    std::string s;
    unsigned x = static_cast<unsigned>(n) * 2654435761u + 12345u;
    while (s.size() < 150) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s += kWords[x % (sizeof kWords / sizeof *kWords)];
        s += ' ';
    }
    return s;
}

// A photograph-like picture: smooth colour fields with fine texture.
XImage* photo(Display* d, int w, int h, int noise) {
    const int scr = DefaultScreen(d);
    // Must come from malloc: XDestroyImage frees this buffer together with the image, and the
    // callers release both that way.
    char* data = static_cast<char*>(std::malloc(std::size_t(w) * h * 4));
    XImage* img = XCreateImage(d, DefaultVisual(d, scr), DefaultDepth(d, scr), ZPixmap, 0, data, w, h, 32, 0);
    unsigned seed = 1;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            seed = seed * 1103515245u + 12345u;
            // Noise 10 gives a remainder of 0 to 20, hence n from -10 to 10. The upper bits are
            // used because the low bits of such a generator repeat quickly.
            const int n = int((seed >> 16) % unsigned(2 * noise + 1)) - noise;
            // The clamp matters: red can reach 128 + 100 + 20 + 10 = 258, which would spill into
            // the neighbouring channel once shifted.
            auto ch = [&](double v) { return std::uint32_t(std::clamp(int(v) + n, 0, 255)); };
            const std::uint32_t r = ch(128 + 100 * std::sin(x / 97.0 + y / 151.0) + 20 * std::sin(x / 7.0));
            const std::uint32_t g = ch(128 + 90 * std::sin(x / 131.0 - y / 83.0));
            const std::uint32_t b = ch(128 + 110 * std::cos((x + y) / 173.0) + 15 * std::cos(y / 5.0));
            XPutPixel(img, x, y, (r << 16) | (g << 8) | b);
        }
    return img;
}

// Members initialise in declaration order, so d must stay first. If the display cannot be opened
// the rest stay null, and callers check d before drawing.
struct Conn {
    Display* d = XOpenDisplay(nullptr);
    Window root = d ? DefaultRootWindow(d) : 0;
    GC gc = d ? XCreateGC(d, root, 0, nullptr) : nullptr;
    XFontStruct* font = d ? XLoadQueryFont(d, "fixed") : nullptr;
    ~Conn() {
        if (!d) return;
        if (font) XFreeFont(d, font);
        XFreeGC(d, gc);
        XCloseDisplay(d);
    }
    void fill(int x, int y, int w, int h, std::uint32_t rgb) {
        XSetForeground(d, gc, rgb);
        XFillRectangle(d, root, gc, x, y, w, h);
    }
    void text(int x, int y, const std::string& s, std::uint32_t rgb) {
        XSetForeground(d, gc, rgb);
        if (font) XSetFont(d, gc, font->fid);
        XDrawString(d, root, gc, x, y, s.data(), static_cast<int>(s.size()));
    }
};

}  // namespace

// Returns 2 if the display cannot be opened, otherwise 0 after about the given seconds. An unknown
// scenario draws nothing but still runs its time.
int runWorkload(const std::string& scenario, double seconds) {
    Conn c;
    if (!c.d) return 2;
    const int W = DisplayWidth(c.d, DefaultScreen(c.d)), H = DisplayHeight(c.d, DefaultScreen(c.d));
    XImage* pic = nullptr;
    const int tx = 200, ty = 200, tw = 1000, th = 600, line = 15;
    if (scenario == "picture") {
        // The margin of 256 by 128 keeps the moving source offset, at most 252 and 126, inside the
        // image.
        pic = photo(c.d, W + 256, H + 128, 10);
    } else if (scenario == "text") {
        c.fill(tx, ty, tw, th, 0xffffff);
        for (int i = 0; i < th / line; ++i) c.text(tx + 4, ty + (i + 1) * line - 3, textLine(i), 0x202020);
    }
    XSync(c.d, False);
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto period = std::chrono::microseconds(1000000 / 15);
    for (int i = 0; Clock::now() - start < std::chrono::duration<double>(seconds); ++i) {
        if (scenario == "tile") {
            // At 1920 x 1080 the grid is 30 by 16 whole tiles: step 5 lands on column 35 % 30 = 5,
            // row 15, so at (320, 960).
            c.fill((i * 7 % (W / 64)) * 64, (i * 3 % (H / 64)) * 64, 64, 64, (std::uint32_t(i) * 2654435761u) & 0xffffff);
        } else if (scenario == "text") {
            // Scrolls by one line: the region moves up 15 pixels, then the freed strip is cleared
            // and gets a new line.
            XCopyArea(c.d, c.root, c.root, c.gc, tx, ty + line, tw, th - line, tx, ty);
            c.fill(tx, ty + th - line, tw, line, 0xffffff);
            c.text(tx + 4, ty + th - 3, textLine(i + 1000), (i % 5 == 0) ? 0xc02020 : 0x202020);
        } else if (scenario == "picture") {
            XPutImage(c.d, c.root, c.gc, pic, (i * 4) % 256, (i * 2) % 128, 0, 0, W, H);
        }
        XSync(c.d, False);
        // Deadlines count from the start, so drawing time does not add up to drift; after a slow
        // step the next ones follow without sleeping until caught up.
        std::this_thread::sleep_until(start + period * (i + 1));
    }
    if (pic) XDestroyImage(pic);
    return 0;
}

void drawDesktop() {
    Conn c;
    if (!c.d) return;
    const int W = DisplayWidth(c.d, DefaultScreen(c.d)), H = DisplayHeight(c.d, DefaultScreen(c.d));
    c.fill(0, 0, W, H, 0x2b5797);  // desktop background
    // A light editor window with coloured syntax.
    c.fill(60, 40, 900, 700, 0xf5f5f5);
    c.fill(60, 40, 900, 28, 0xd0d0d0);
    c.text(70, 58, "editor.cpp - Morvask", 0x000000);
    const std::uint32_t colours[] = {0x000000, 0x0000c0, 0x008000, 0xa000a0, 0xc04000, 0x606060};
    for (int i = 0; i < 44; ++i) c.text(70, 90 + i * 15, textLine(i).substr(0, 140), colours[i % 6]);
    // A dark terminal.
    c.fill(1000, 40, 860, 500, 0x1e1e1e);
    for (int i = 0; i < 31; ++i) c.text(1010, 60 + i * 15, textLine(i + 77).substr(0, 135), i % 3 ? 0xd0d0d0 : 0x50fa7b);
    // Buttons and a toolbar.
    for (int i = 0; i < 8; ++i) {
        c.fill(1000 + i * 105, 570, 95, 30, i % 2 ? 0xe81123 : 0x0078d7);
        c.text(1012 + i * 105, 590, "Button", 0xffffff);
    }
    // A photograph.
    XImage* pic = photo(c.d, 860, 420, 3);
    XPutImage(c.d, c.root, c.gc, pic, 0, 0, 1000, 620, 860, 420);
    XDestroyImage(pic);
    c.fill(0, H - 40, W, 40, 0x202020);
    c.text(20, H - 15, "Menu   Files   Terminal   Browser   12:34", 0xffffff);
    XSync(c.d, False);
}

}  // namespace morvask::bench
