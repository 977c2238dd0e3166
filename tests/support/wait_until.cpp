/*
 * Polls a condition against a steady-clock deadline; the condition is tested before the clock, so
 * a zero limit still checks once.
 */
#include "tests/support/wait_until.h"

#include <thread>

namespace morvask::test {

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace morvask::test
