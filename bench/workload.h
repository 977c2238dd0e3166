#pragma once
// Screen workloads for the benchmarks, drawn with Xlib on the display named
// by DISPLAY.
#include <string>

namespace morvask::bench {

// Changes the screen 15 times a second for `seconds`:
//   "still"    nothing
//   "tile"     one 64 × 64 tile, at a new place each time
//   "text"     a 1000 × 600 text region scrolling by one line
//   "picture"  a full-screen photograph-like picture moving
// Returns a process exit code.
int runWorkload(const std::string& scenario, double seconds);

// A still desktop-like scene: window chrome, text in several colours on
// light and dark backgrounds, a photograph-like area.
void drawDesktop();

}  // namespace morvask::bench
