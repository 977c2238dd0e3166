#pragma once
// A count of the threads of one kind that are running, which a stopping
// owner waits on to reach zero without polling: each thread is counted
// before it is started and uncounted as its last act (after it has let go of
// what the waiter is about to drop).
//
// Threads: every method may be called from any thread.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace morvask {

class RunningCount {
public:
    void add() {
        std::lock_guard g(m_);
        ++n_;
    }
    void done() {
        std::lock_guard g(m_);
        if (--n_ == 0) cv_.notify_all();
    }
    int load() const {
        std::lock_guard g(m_);
        return n_;
    }
    operator int() const { return load(); }
    // Waits until the count is zero, at most `limit`; true when it is.
    bool waitZero(std::chrono::milliseconds limit) {
        std::unique_lock g(m_);
        return cv_.wait_for(g, limit, [this] { return n_ == 0; });
    }

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    int n_ = 0;
};

}  // namespace morvask
