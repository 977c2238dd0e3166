#include "core/deadline_timer.h"

#include <pthread.h>

#include <system_error>

namespace morvask {

DeadlineTimer::~DeadlineTimer() {
    decltype(due_) dropped;
    {
        std::lock_guard g(m_);
        stop_ = true;
        dropped.swap(due_);
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    // `dropped` goes here, outside the lock: a task's captures may take
    // other locks when released.
}

std::uint64_t DeadlineTimer::after(Clock::duration delay, std::function<void()> task) {
    std::lock_guard g(m_);
    if (stop_) return 0;
    if (!thread_.joinable()) {
        try {
            thread_ = std::thread([this] {
                ::pthread_setname_np(::pthread_self(), "deadline");
                loop();
            });
        } catch (const std::system_error&) {
            return 0;
        }
    }
    const std::uint64_t id = ++next_;
    due_.emplace(std::make_pair(Clock::now() + delay, id), std::move(task));
    cv_.notify_all();
    return id;
}

void DeadlineTimer::cancel(std::uint64_t id) {
    if (id == 0) return;
    std::function<void()> gone;
    std::lock_guard g(m_);
    for (auto it = due_.begin(); it != due_.end(); ++it) {
        if (it->first.second == id) {
            gone = std::move(it->second);
            due_.erase(it);
            break;
        }
    }
    // `gone` is released after the lock (declared before the guard).
}

void DeadlineTimer::loop() {
    std::unique_lock g(m_);
    while (!stop_) {
        if (due_.empty()) {
            cv_.wait(g);
            continue;
        }
        const auto first = due_.begin();
        // A copy: the task may be cancelled, and its entry erased, while
        // this waits without the lock.
        const Clock::time_point deadline = first->first.first;
        if (Clock::now() < deadline) {
            cv_.wait_until(g, deadline);
            continue;
        }
        std::function<void()> task = std::move(first->second);
        due_.erase(first);
        g.unlock();
        task();
        task = nullptr;
        g.lock();
    }
}

}  // namespace morvask
