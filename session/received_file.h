#pragma once
// One file being received, written under a temporary hidden name in its
// destination folder and given its final unique name only when every
// announced byte is written and flushed to the disk. Until then nothing
// exists under a final name; dropping an uncommitted file removes its
// temporary file, so a failed or abandoned transfer leaves nothing behind.
//
// Bounds: the announced size must not exceed the limit given to open() and
// must fit in the room left on the destination's disk with freeMargin() to
// spare, and the name must be one the file system can create (at most
// fileio::kMaxNameBytes); all checked before the first byte is written. No byte
// beyond the announced size is ever written (a chunk that would go past it
// fails the file).
//
// Used by one thread at a time (the session's receive thread).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "session/session_note.h"

namespace morvask {

class ReceivedFile {
public:
    using Fault = TransferFault;

    // Free space a received file leaves on its disk: 2 % of the file
    // system, at least 16 MiB and at most 256 MiB. The disk may be a RAM
    // disk other programs need too.
    static std::uint64_t freeMargin(std::uint64_t fileSystemBytes);

    // A file for `size` bytes in `dir`, to be named after `name` (see
    // fileio::uniquePath). Null with *fault set when it cannot be started.
    static std::unique_ptr<ReceivedFile> open(const std::string& dir, const std::string& name, std::int64_t size,
                                              std::int64_t maxSize, Fault* fault);
    ~ReceivedFile();
    ReceivedFile(const ReceivedFile&) = delete;
    ReceivedFile& operator=(const ReceivedFile&) = delete;

    // Appends a chunk. False (and the file failed for good) on a write
    // error or when the chunk goes past the announced size.
    bool write(std::span<const std::uint8_t> chunk);
    bool complete() const { return got_ == size_; }
    // Flushes, closes and renames to a unique final name in the folder.
    // The final path, or "" with fault() set (then nothing is left).
    std::string commit();

    Fault fault() const { return fault_; }
    std::int64_t size() const { return size_; }
    std::int64_t got() const { return got_; }
    // The name the file would get if committed now (for the user's eyes).
    const std::string& displayName() const { return display_; }

private:
    ReceivedFile(std::string dir, std::string name, std::string tmp, int fd, std::int64_t size);
    void discard();

    const std::string dir_;
    const std::string name_;
    std::string display_;
    std::string tmp_;
    int fd_;
    const std::int64_t size_;
    std::int64_t got_ = 0;
    Fault fault_ = Fault::none;
    bool committed_ = false;
};

}  // namespace morvask
