/*
 * Saves the claims table on a thread of its own, so that callers of write do not wait for the
 * disk. Changes merge by ID in pending_ under m_; the thread takes them as one batch, applies them
 * to its own full copy, table_, and saves the whole of it with the lock released. finish, which
 * the destructor also runs, stops and joins the thread.
 */
#include "relay/claims_writer.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include "relay/relay_io.h"

namespace morvask::relay {

ClaimsWriter::ClaimsWriter(std::string path, Claims::Table initial)
    : path_(std::move(path)), table_(std::move(initial)), thread_([this] { run(); }) {}

ClaimsWriter::~ClaimsWriter() { finish(); }

void ClaimsWriter::write(Claims::Changes changes) {
    {
        std::lock_guard g(m_);
        if (pending_.empty())
            pending_.swap(changes);
        else
            for (auto& [id, claim] : changes) pending_[id] = claim;
        due_ = true;
    }
    cv_.notify_one();
}

void ClaimsWriter::finish() {
    {
        std::lock_guard g(m_);
        stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
}

std::uint64_t ClaimsWriter::written() const {
    std::lock_guard g(m_);
    return written_;
}

void ClaimsWriter::run() {
    ::pthread_setname_np(::pthread_self(), "claims-writer");
    // Formatting a large table takes a core for a moment: the loop comes
    // first when they compete for one.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
    std::unique_lock lk(m_);
    bool failed = false;
    for (;;) {
        if (failed)
            cv_.wait_for(lk, kRetryAfter, [&] { return due_ || stop_; });
        else
            cv_.wait(lk, [&] { return due_ || stop_; });
        if (!due_ && !failed) return;  // stopping with nothing to write
        Claims::Changes changes;
        changes.swap(pending_);
        due_ = false;
        // Read before the lock is released: a stop that arrives during the save gets another
        // round, which writes late changes or tries once more after a failure.
        const bool stopping = stop_;
        lk.unlock();
        for (auto& [id, claim] : changes) {
            if (claim)
                table_[id] = *claim;
            else
                table_.erase(id);
        }
        std::string problem;
        // After a failure table_ already holds the batch, so the retry saves it again even with
        // nothing pending.
        failed = !Claims::save(path_, table_, &problem);
        if (failed) logLine("error: ID claims not saved: " + problem);
        lk.lock();
        if (!failed) ++written_;
        if (stopping && !due_) return;
    }
}

}  // namespace morvask::relay
