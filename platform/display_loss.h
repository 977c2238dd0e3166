#pragma once
// The display server going away under the program (the X server ended or
// its connection broke).
//
// The backends do not let the system's display library end the process when
// that happens. They mark the broken connection dead, count the loss here,
// and from then on do nothing on it: captures report GrabResult::lost,
// injected input is dropped, screen questions have no answer. The next use
// after a loss opens a new connection if a server answers by then.
//
// Threads: any thread.
#include <cstdint>

namespace morvask {

// How many connections to the display server have been found broken since
// the process started. A caller notes the count when it starts to depend on
// the display (sharing turned on) and compares later.
std::uint64_t displayLosses();

}  // namespace morvask
