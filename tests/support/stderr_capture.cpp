/*
 * Swaps descriptor 2 for an unlinked temporary file and keeps a duplicate of the old one to
 * restore, so stdio output and direct writes to the descriptor are both caught.
 */
#include "tests/support/stderr_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace morvask::test {

StderrCapture::StderrCapture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "morvask-stderr-XXXXXX").string();
    file_ = ::mkstemp(tmpl.data());
    if (file_ < 0) throw std::runtime_error("mkstemp failed");
    ::unlink(tmpl.c_str());
    // Text still buffered from before must go to the old descriptor, not into the capture.
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(file_, STDERR_FILENO);
}

StderrCapture::~StderrCapture() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(file_);
}

std::string StderrCapture::text() const {
    std::fflush(stderr);
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
        // pread leaves alone the offset that descriptor 2 shares with file_, so later writes still
        // land after the earlier ones.
        const ssize_t n = ::pread(file_, buf, sizeof buf, at);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
    return out;
}

std::vector<std::string> StderrCapture::lines(const std::string& needle) const {
    std::vector<std::string> out;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);)
        if (line.find(needle) != std::string::npos) out.push_back(line);
    return out;
}

}  // namespace morvask::test
