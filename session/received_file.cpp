/*
 * Stores an incoming file under a temporary name and renames it into place at the end. open()
 * makes its size, name and room checks before creating the file, so a refusal there has nothing to
 * remove. write() counts the bytes taken, and commit() compares that count with the announced
 * size. A failure in either is recorded in fault_ and runs discard(), and later calls then return
 * at once.
 */
#include "session/received_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "session/file_io.h"

namespace morvask {

namespace {
// Gives `from` the name `to` unless something exists there already.
bool renameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the flag: a hard link never replaces either.
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    ::unlink(from.c_str());
    return true;
}
}  // namespace

std::unique_ptr<ReceivedFile> ReceivedFile::open(const std::string& dir, const std::string& name, std::int64_t size,
                                                 std::int64_t maxSize, Fault* fault) {
    *fault = Fault::none;
    if (size < 0 || size > maxSize) {
        *fault = Fault::tooLarge;
        return nullptr;
    }
    // A name the file system cannot create would fail only at the rename,
    // after the whole file.
    if (fileio::lastComponent(fileio::uniquePath(dir, name)).size() > fileio::kMaxNameBytes) {
        *fault = Fault::nameTooLong;
        return nullptr;
    }
    struct statvfs vfs;
    if (::statvfs(dir.c_str(), &vfs) != 0) {
        *fault = Fault::cannotCreate;
        return nullptr;
    }
    const std::uint64_t room = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    const std::uint64_t margin = freeMargin(static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize);
    // Testing room against margin first keeps the unsigned subtraction from wrapping to a huge
    // value. On a 10 GiB file system the margin is about 205 MiB, so with 300 MiB free a file of
    // up to about 95 MiB is accepted.
    if (room < margin || static_cast<std::uint64_t>(size) > room - margin) {
        *fault = Fault::noRoom;
        return nullptr;
    }
    std::vector<char> tmpl;
    const std::string pattern = dir + "/.morvask-XXXXXX.part";
    tmpl.assign(pattern.begin(), pattern.end());
    tmpl.push_back('\0');
    // The 5 is the length of ".part", the suffix to leave alone; the X's before it are overwritten
    // in place, hence the writable, null-terminated copy.
    const int fd = ::mkostemps(tmpl.data(), 5, O_CLOEXEC);
    if (fd < 0) {
        *fault = Fault::cannotCreate;
        return nullptr;
    }
    return std::unique_ptr<ReceivedFile>(new ReceivedFile(dir, name, std::string(tmpl.data()), fd, size));
}

ReceivedFile::ReceivedFile(std::string dir, std::string name, std::string tmp, int fd, std::int64_t size)
    : dir_(std::move(dir)), name_(std::move(name)), tmp_(std::move(tmp)), fd_(fd), size_(size) {
    // Fixed at this moment: commit() chooses again, so the final name can differ if this one is
    // taken meanwhile.
    display_ = fileio::lastComponent(fileio::uniquePath(dir_, name_));
}

ReceivedFile::~ReceivedFile() {
    if (!committed_) discard();
}

void ReceivedFile::discard() {
    fileio::closeFd(fd_);
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
    tmp_.clear();
}

bool ReceivedFile::write(std::span<const std::uint8_t> chunk) {
    if (fault_ != Fault::none || fd_ < 0) return false;
    // got_ never passes size_, so the remainder is not negative. With 100 bytes announced and 90
    // written, a chunk of 10 passes, while one of 11 fails with none of it written.
    if (static_cast<std::int64_t>(chunk.size()) > size_ - got_) {
        fault_ = Fault::overrun;
        discard();
        return false;
    }
    if (!fileio::writeAll(fd_, chunk.data(), chunk.size())) {
        fault_ = Fault::writeFailed;
        discard();
        return false;
    }
    got_ += static_cast<std::int64_t>(chunk.size());
    return true;
}

std::string ReceivedFile::commit() {
    if (fault_ != Fault::none || fd_ < 0) return {};
    if (got_ != size_) {
        fault_ = Fault::incomplete;
        discard();
        return {};
    }
    // mkostemps creates the file with mode 0600, so the usual read permissions are added here. The
    // flush comes before the rename so that the final name never stands for unflushed contents.
    const bool flushed = ::fchmod(fd_, 0644) == 0 && ::fsync(fd_) == 0;
    const int fd = fd_;
    // Cleared before the close, so that discard() cannot close the same descriptor number a second
    // time.
    fd_ = -1;
    if (!flushed || ::close(fd) != 0) {
        fault_ = Fault::writeFailed;
        discard();
        return {};
    }
    // Another file may take the chosen name meanwhile: choose again.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string target = fileio::uniquePath(dir_, name_);
        if (renameNoReplace(tmp_, target)) {
            committed_ = true;
            tmp_.clear();
            return target;
        }
        // Only a name collision is worth another try; other errors would most likely repeat.
        if (errno != EEXIST) break;
    }
    fault_ = Fault::writeFailed;
    discard();
    return {};
}

std::uint64_t ReceivedFile::freeMargin(std::uint64_t fileSystemBytes) {
    constexpr std::uint64_t kMin = 16ull << 20, kMax = 256ull << 20;
    return std::clamp(fileSystemBytes / 50, kMin, kMax);
}

}  // namespace morvask
