#pragma once
// Writes the ID claims' state file on a thread of its own ("claims-writer"),
// so that the relay's event loop never waits for the disk: the loop hands
// over what changed in its table (Claims::takeChanges), which takes no
// longer than moving a small map, and the writer applies it to its own copy
// of the table and replaces the file from that copy (Claims::save:
// written beside it, flushed, renamed). Hand-overs that come while a file is
// being written are written together next. A write that fails is logged and
// tried again with the next hand-over, or after kRetryAfter.
//
// Threads: write() and finish() on the loop's thread; the writer's own
// thread otherwise. The destructor finishes (writes what is pending) and
// joins. Memory: the copy doubles what the claims take (about 70 bytes a
// claim), the price of never stopping the loop for a snapshot.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "relay/claims.h"

namespace morvask::relay {

class ClaimsWriter {
public:
    static constexpr std::chrono::seconds kRetryAfter{10};

    ClaimsWriter(std::string path, Claims::Table initial);
    ~ClaimsWriter();
    ClaimsWriter(const ClaimsWriter&) = delete;
    ClaimsWriter& operator=(const ClaimsWriter&) = delete;

    // Queues a write of the table with these changes.
    void write(Claims::Changes changes);
    // Writes what is queued and ends the thread; blocks until the file is on
    // disk (at the relay's stop).
    void finish();

    // Files written so far (for the log and tests).
    std::uint64_t written() const;

private:
    void run();

    const std::string path_;
    Claims::Table table_;  // the writer's thread only
    mutable std::mutex m_;
    std::condition_variable cv_;
    Claims::Changes pending_;
    bool due_ = false;
    bool stop_ = false;
    std::uint64_t written_ = 0;
    std::thread thread_;
};

}  // namespace morvask::relay
