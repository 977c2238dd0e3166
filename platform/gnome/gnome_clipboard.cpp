// The compositor's clipboard through the remote-desktop session's selection
// calls: what another program copied is read through a descriptor the
// compositor fills, what we put on the clipboard is offered by type and
// written when somebody pastes it.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

#include "platform/gnome/gnome_parts.h"

namespace morvask::gnome {
namespace {

using Clock = std::chrono::steady_clock;

// In order of preference: read() takes the first of these that is on offer, and setText() offers
// its text under every one of them.
const std::vector<std::string> kTextTypes = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "TEXT",
                                             "STRING"};
constexpr const char* kUriList = "text/uri-list";
constexpr const char* kGnomeFiles = "x-special/gnome-copied-files";

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads until the writer closes, at most `max` bytes, until `end`; absent
// when cut short.
std::optional<std::string> readAll(int fd, Clock::time_point end, std::size_t max) {
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, std::size_t(n));
            // Exactly `max` bytes still pass; one more refuses the whole result, so a caller never
            // gets a truncated text.
            if (out.size() > max) return std::nullopt;
            continue;
        }
        if (n == 0) return out;
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return std::nullopt;
        // Nothing to read yet, but the writer has not closed. The result of poll is not needed, as
        // the next read tells what happened. Less than a whole millisecond left rounds to 0 and
        // ends the wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, int(left));
    }
}

// A non-blocking descriptor may take only part of the data, so `done` keeps the position: when 60
// of 100 bytes were taken, the next write offers the last 40. False on an error or when `end`
// passes first.
bool writeAll(int fd, const std::string& data, Clock::time_point end) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n > 0) {
            done += std::size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, int(left));
    }
    return true;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A file URI's local path ("file:///tmp/a%20b" → "/tmp/a b"); absent for
// anything else (another host, another scheme, a broken escape).
std::optional<std::string> localPath(const std::string& uri) {
    std::string rest;
    if (uri.rfind("file:///", 0) == 0) rest = uri.substr(7);
    else if (uri.rfind("file://localhost/", 0) == 0) rest = uri.substr(16);
    else return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            out += rest[i];
            continue;
        }
        // Both digits must be there: "%4" at the end of the text is refused.
        if (i + 2 >= rest.size()) return std::nullopt;
        const int hi = hexValue(rest[i + 1]), lo = hexValue(rest[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        const char c = char(hi * 16 + lo);
        // A zero byte would end the path early wherever it is used as a C string.
        if (c == '\0') return std::nullopt;
        out += c;
        i += 2;
    }
    return out;
}

std::string fileUri(const std::string& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out = "file://";
    // Unsigned, because isalnum must not get a negative value and the shifts below index the digit
    // table. A byte 0xC3 becomes "%C3".
    for (unsigned char c : path) {
        if (std::isalnum(c) || std::strchr("/-._~!$&'()*+,;=:@", c)) {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace

long GnomeClipboard::changeCount() {
    std::lock_guard g(m_);
    return count_;
}

// Content of our own is answered from memory, without the compositor. Otherwise the order of
// `preferred` decides, not that of the offer: with "TEXT" and "text/plain" on offer, text() asks
// for "text/plain". The lock covers only the choice of type, so a slow writer does not hold up the
// other methods.
std::optional<std::string> GnomeClipboard::read(const std::vector<std::string>& preferred) {
    std::string type;
    {
        std::lock_guard g(m_);
        for (const auto& p : preferred) {
            if (auto it = ours_.find(p); it != ours_.end()) return it->second;
            if (type.empty() && std::find(types_.begin(), types_.end(), p) != types_.end()) type = p;
        }
    }
    if (type.empty()) return std::nullopt;
    auto s = current_();
    if (!s) return std::nullopt;
    Fd fd{s->selectionRead(type)};
    if (fd.fd < 0) return std::nullopt;
    ::fcntl(fd.fd, F_SETFL, ::fcntl(fd.fd, F_GETFL) | O_NONBLOCK);
    return readAll(fd.fd, Clock::now() + kReadLimit, kReadMax);
}

std::vector<std::string> GnomeClipboard::files() {
    const auto list = read({kUriList});
    if (!list) return {};
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < list->size()) {
        std::size_t end = list->find('\n', start);
        if (end == std::string::npos) end = list->size();
        std::string line = list->substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const auto path = localPath(line);
        // One item that is not a local file empties the whole list, rather than giving a part of
        // what was copied.
        if (!path) return {};
        out.push_back(*path);
    }
    return out;
}

std::optional<std::string> GnomeClipboard::text() { return read(kTextTypes); }

// Replaces the whole content, and keeps it even when there is no session now; sessionStarted()
// then announces it. At most one of `ours_` and `types_` is filled: this clears the one,
// ownerChanged() the other.
void GnomeClipboard::offer(std::unordered_map<std::string, std::string> data) {
    std::vector<std::string> types;
    for (const auto& [type, bytes] : data) types.push_back(type);
    {
        std::lock_guard g(m_);
        ours_ = std::move(data);
        types_.clear();
        ++count_;  // our own write counts at once; its notice later does not
    }
    if (auto s = current_()) s->setSelection(types);
}

void GnomeClipboard::setText(const std::string& utf8) {
    std::unordered_map<std::string, std::string> data;
    for (const auto& t : kTextTypes) data[t] = utf8;
    offer(std::move(data));
}

void GnomeClipboard::setFiles(const std::vector<std::string>& paths) {
    // The two formats separate differently: in `uris` every line ends with CR LF, while `gnome`
    // starts with the word "copy" and puts a newline before each URI, with none at the end.
    std::string uris, gnome = "copy";
    for (const auto& p : paths) {
        uris += fileUri(p) + "\r\n";
        gnome += "\n" + fileUri(p);
    }
    offer({{kUriList, uris}, {kGnomeFiles, gnome}});
}

void GnomeClipboard::ownerChanged(const std::vector<std::string>& mimeTypes, bool ours) {
    // offer() has already counted this change; counting it again would make our own write look
    // like somebody else's.
    if (ours) return;
    std::lock_guard g(m_);
    types_ = mimeTypes;
    ours_.clear();
    ++count_;
}

void GnomeClipboard::transfer(MutterSession& session, const std::string& mimeType, std::uint32_t serial) {
    std::optional<std::string> data;
    {
        std::lock_guard g(m_);
        // Copied under the lock, so that the slow write below runs without it and a new offer
        // meanwhile cannot change the bytes being sent.
        if (auto it = ours_.find(mimeType); it != ours_.end()) data = it->second;
    }
    if (!data) {
        session.selectionWriteDone(serial, false);
        return;
    }
    Fd fd{session.selectionWrite(serial)};
    bool ok = fd.fd >= 0;
    if (ok) {
        ::fcntl(fd.fd, F_SETFL, ::fcntl(fd.fd, F_GETFL) | O_NONBLOCK);
        ok = writeAll(fd.fd, *data, Clock::now() + kReadLimit);
    }
    ::close(fd.fd);
    // Keeps the destructor of `fd` from closing the same number again, which another thread may
    // have been given by then. The close comes before the report, so the data is complete when the
    // session hears of it.
    fd.fd = -1;
    session.selectionWriteDone(serial, ok);
}

void GnomeClipboard::sessionStarted(MutterSession& session) {
    std::vector<std::string> types;
    {
        std::lock_guard g(m_);
        for (const auto& [type, bytes] : ours_) types.push_back(type);
    }
    // With nothing of our own to offer, the selection is left as it is.
    if (!types.empty()) session.setSelection(types);
}

}  // namespace morvask::gnome
