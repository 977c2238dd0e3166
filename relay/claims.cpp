#include "relay/claims.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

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

}  // namespace

Claims::Loaded Claims::load(const std::string& path, std::int64_t now) {
    Loaded r;
    table_.clear();
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
        r.ok = true;  // the first start
        return r;
    }
    std::ifstream in(path);
    if (!in) {
        r.problem = std::string("cannot open: ") + std::strerror(errno);
        return r;
    }
    std::string line;
    for (std::size_t number = 1; std::getline(in, line); ++number) {
        if (line.empty() || line.front() == '#') continue;
        std::istringstream fields(line);
        std::string id, keyText, extra;
        long long lastUse = 0;
        const bool read = static_cast<bool>(fields >> id >> keyText >> lastUse) && !(fields >> extra);
        const Request req = parseRequest("HOST " + id);
        const auto key = base64As<PublicKey>(keyText);
        if (!read || req.kind != Request::Kind::host || !key) {
            r.problem = "line " + std::to_string(number) + " is not a claim";
            table_.clear();
            return r;
        }
        if (now - lastUse > kClaimLapseSeconds) {
            ++r.lapsed;
            continue;
        }
        table_[req.id] = Claim{*key, lastUse};
    }
    if (in.bad()) {
        r.problem = "read error";
        table_.clear();
        return r;
    }
    r.ok = true;
    r.claims = table_.size();
    return r;
}

bool Claims::save(const std::string& path, std::string* problem) const {
    std::string text = "# morvask-relay ID claims: ID, public key (base64), last use (Unix seconds)\n";
    text.reserve(text.size() + table_.size() * 68);
    for (const auto& [id, claim] : table_)
        text += idText(id) + " " + base64(claim.key) + " " + std::to_string(claim.lastUse) + "\n";
    const std::string tmp = path + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *problem = "cannot create " + tmp + ": " + std::strerror(errno);
        return false;
    }
    const bool written = writeAll(fd, text) && ::fsync(fd) == 0;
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

const PublicKey* Claims::owner(std::uint32_t id, std::int64_t now) {
    const auto it = table_.find(id);
    if (it == table_.end()) return nullptr;
    if (now - it->second.lastUse > kClaimLapseSeconds) {
        table_.erase(it);
        return nullptr;
    }
    return &it->second.key;
}

void Claims::use(std::uint32_t id, const PublicKey& key, std::int64_t now) { table_[id] = Claim{key, now}; }

}  // namespace morvask::relay
