#pragma once
// One thread that runs short tasks when their deadline comes, unless they
// were cancelled first: the watchdog of calls that may block too long (a
// goodbye sent into a connection whose other side stopped reading is ended
// by closing that connection at its deadline). No thread per call.
//
// The thread ("deadline") starts with the first task and is woken and joined
// by the destructor; tasks not yet due then are dropped unrun. A task runs on
// the timer's thread with no lock held and must return quickly.
//
// Threads: every method may be called from any thread, tasks included.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace morvask {

class DeadlineTimer {
public:
    using Clock = std::chrono::steady_clock;

    DeadlineTimer() = default;
    ~DeadlineTimer();
    DeadlineTimer(const DeadlineTimer&) = delete;
    DeadlineTimer& operator=(const DeadlineTimer&) = delete;

    // Runs `task` after `delay` unless cancelled; returns its number for
    // cancel(). 0 (and the task never runs) when no thread can be had.
    std::uint64_t after(Clock::duration delay, std::function<void()> task);
    // The task does not run once this returns, unless it is running now.
    void cancel(std::uint64_t id);

private:
    void loop();

    std::mutex m_;
    std::condition_variable cv_;
    // By deadline, then number (numbers only grow).
    std::map<std::pair<Clock::time_point, std::uint64_t>, std::function<void()>> due_;
    std::uint64_t next_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace morvask
