#pragma once
// What this process writes to standard error while the object lives: the
// descriptor 2 points at a temporary file meanwhile and is put back when the
// object goes. For checking the program's log (core/log.h) from inside a
// test program; every thread's lines land there, so a test that reads it
// runs the code it checks on its own.
// Part of the morvask_test_support library (stderr_capture.cpp).
#include <string>
#include <vector>

namespace morvask::test {

class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Everything written so far.
    std::string text() const;
    // The lines written so far that contain needle.
    std::vector<std::string> lines(const std::string& needle = "") const;

private:
    int file_ = -1;
    int saved_ = -1;
};

}  // namespace morvask::test
