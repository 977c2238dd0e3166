#pragma once
// Waiting for something a test can observe (a log line, a socket's state, a
// file), with a deadline, instead of sleeping and hoping it has happened.
// The caller says what it waited for when this returns false.
// Part of the morvask_test_support library (wait_until.cpp).
#include <chrono>
#include <functional>

namespace morvask::test {

// Checks `done` about every 5 ms until it holds (true) or `limit` has
// passed (false). `done` runs on the calling thread.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

}  // namespace morvask::test
