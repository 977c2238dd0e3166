#include "session/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/utf8.h"

namespace morvask::fileio {

std::string lastComponent(const std::string& path) {
    std::size_t end = path.size();
    while (end > 0 && path[end - 1] == '/') --end;
    const std::size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
    const std::size_t begin = (slash == std::string::npos || end == 0) ? 0 : slash + 1;
    return end == 0 ? std::string() : path.substr(begin, end - begin);
}

bool writeAll(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (w == 0) {
            errno = EIO;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

std::size_t readUpTo(int fd, std::uint8_t* p, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, p + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

int createNew(const std::string& path, int mode) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

bool existsNoFollow(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

std::string uniquePath(const std::string& dir, const std::string& name) {
    // Control characters (line ends, escape sequences, bidirectional
    // controls) would make the name read as something else wherever it is
    // shown: they become "_" like the separators.
    std::string n = visibleText(lastComponent(name), "_");
    for (char& c : n)
        if (c == '/' || c == ':' || c == '\\' || c == '\0') c = '_';
    // "." and ".." name the folder itself and its parent, never a file in it.
    if (n.empty() || n == "." || n == "..") n = "dosya";

    std::string stem = n, ext;
    const std::size_t dot = n.rfind('.');
    if (dot != std::string::npos && dot > 0 && dot + 1 < n.size()) {
        stem = n.substr(0, dot);
        ext = n.substr(dot + 1);
    }
    std::string candidate = dir + "/" + n;
    for (long i = 1; existsNoFollow(candidate); ++i) {
        const std::string tail = " (" + std::to_string(i) + ")" + (ext.empty() ? "" : "." + ext);
        // A name that fits keeps fitting with its number: the stem gives
        // way, cut where a character begins.
        std::string s = stem;
        while (!s.empty() && s.size() + tail.size() > kMaxNameBytes) {
            unsigned char last;
            do {  // one whole character: its continuation bytes, then its first
                last = static_cast<unsigned char>(s.back());
                s.pop_back();
            } while (!s.empty() && (last & 0xC0) == 0x80);
        }
        candidate = dir + "/" + s + tail;
    }
    return candidate;
}

}  // namespace morvask::fileio
