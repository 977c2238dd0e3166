// The ID claims' state file: reading it strictly and replacing it
// atomically. See relay/claims.h for the format.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "relay/claims.h"
#include "relay/relay_io.h"
#include "relay/request_line.h"

namespace morvask::relay {

namespace {

std::string directoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Reads a file line by line without ever holding more than one line of at
// most kMaxFileLine bytes: a damaged or hostile file cannot make it take
// memory. Lines are given without their line feed.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    enum class Result { line, end, tooLong, error };
    Result next(std::string& line) {
        line.clear();
        for (;;) {
            if (at_ == len_) {
                const ssize_t n = ::read(fd_, buf_, sizeof buf_);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return Result::error;
                if (n == 0) return line.empty() ? Result::end : Result::line;  // a last line without a line feed
                at_ = 0;
                len_ = static_cast<std::size_t>(n);
            }
            const char* start = buf_ + at_;
            const void* lf = std::memchr(start, '\n', len_ - at_);
            const std::size_t take = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - start) : len_ - at_;
            if (line.size() + take > kMaxFileLine) return Result::tooLong;
            line.append(start, take);
            at_ += take;
            if (lf) {
                ++at_;
                return Result::line;
            }
        }
    }

private:
    int fd_;
    char buf_[65536];
    std::size_t at_ = 0, len_ = 0;
};

// A whole decimal number, with an optional minus sign; nothing else.
std::optional<std::int64_t> wholeNumber(std::string_view text) {
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty() || text.front() == '+') return std::nullopt;
    return v;
}

// One claim line checked as strictly as a claim on the wire; the problem
// when it is not one.
std::string parseClaim(std::string_view line, std::int64_t now, std::uint32_t* id, Claims::Claim* claim) {
    const auto sp1 = line.find(' ');
    const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
        return "is not three fields (ID, key, last use)";
    const Request req = parseRequest("HOST " + std::string(line.substr(0, sp1)));
    if (req.kind != Request::Kind::host) return "has no nine-digit ID";
    const auto key = base64As<PublicKey>(line.substr(sp1 + 1, sp2 - sp1 - 1));
    if (!key) return "has no key of 32 bytes in base64";
    if (!acceptableKey(*key)) return "has a key that cannot prove anything (a point of small order)";
    const auto lastUse = wholeNumber(line.substr(sp2 + 1));
    if (!lastUse) return "has no last use in whole seconds";
    if (*lastUse < 0) return "has a last use before 1970 (" + std::to_string(*lastUse) + ")";
    if (*lastUse > now + kClockLeewaySeconds) return "has a last use in the future (" + std::to_string(*lastUse) + ")";
    *id = req.id;
    *claim = Claims::Claim{*key, *lastUse};
    return {};
}

}  // namespace

Claims::Loaded Claims::load(const std::string& path, std::int64_t now) {
    Loaded r;
    table_.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            r.ok = true;  // the first start
            return r;
        }
        r.problem = std::string("cannot open: ") + std::strerror(errno);
        return r;
    }
    LineReader in(fd);
    std::string line;
    std::string problem;
    for (std::size_t number = 1;; ++number) {
        const auto got = in.next(line);
        if (got == LineReader::Result::end) break;
        if (got == LineReader::Result::error) {
            problem = std::string("read error: ") + std::strerror(errno);
            break;
        }
        if (got == LineReader::Result::tooLong) {
            problem = "line " + std::to_string(number) + " is longer than " + std::to_string(kMaxFileLine) + " bytes";
            break;
        }
        if (line.empty() || line.front() == '#') continue;
        std::uint32_t id = 0;
        Claim claim{};
        if (const std::string why = parseClaim(line, now, &id, &claim); !why.empty()) {
            problem = "line " + std::to_string(number) + " " + why;
            break;
        }
        if (table_.contains(id)) {
            problem = "line " + std::to_string(number) + " claims " + idText(id) + " a second time";
            break;
        }
        if (now - claim.lastUse > kClaimLapseSeconds) {
            ++r.lapsed;
            continue;
        }
        table_.emplace(id, claim);
    }
    ::close(fd);
    if (!problem.empty()) {
        r.problem = problem;
        table_.clear();
        return r;
    }
    r.ok = true;
    r.claims = table_.size();
    return r;
}

bool Claims::save(const std::string& path, const Table& table, std::string* problem) {
    const std::string tmp = path + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *problem = "cannot create " + tmp + ": " + std::strerror(errno);
        return false;
    }
    // Written a megabyte at a time, each sent to the disk as the next is
    // made, so that a large table never leaves much unwritten in the page
    // cache: otherwise the final flush would hold up every other writer of
    // the disk for a moment, the relay's own log among them.
    constexpr std::size_t kChunk = 1 << 20;
    std::string text = "# morvask-relay ID claims: ID, public key (base64), last use (Unix seconds)\n";
    text.reserve(kChunk + 256);
    off_t done = 0;
    bool written = true;
    auto flushChunk = [&] {
        if (!writeAll(fd, text)) return false;
        ::sync_file_range(fd, done, static_cast<off_t>(text.size()), SYNC_FILE_RANGE_WRITE);
        if (done >= static_cast<off_t>(kChunk))
            ::sync_file_range(fd, done - static_cast<off_t>(kChunk), static_cast<off_t>(kChunk),
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        done += static_cast<off_t>(text.size());
        text.clear();
        return true;
    };
    for (const auto& [id, claim] : table) {
        text += idText(id);
        text += ' ';
        text += base64(claim.key);
        text += ' ';
        text += std::to_string(claim.lastUse);
        text += '\n';
        if (text.size() >= kChunk && !(written = flushChunk())) break;
    }
    written = written && flushChunk() && ::fsync(fd) == 0;
    const int err = errno;
    ::close(fd);
    if (!written) {
        ::unlink(tmp.c_str());
        *problem = "cannot write " + tmp + ": " + std::strerror(err);
        return false;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        *problem = "cannot replace " + path + ": " + std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    // The rename itself must reach the disk too.
    if (const int dfd = ::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

}  // namespace morvask::relay
