#include "core/thread_owner.h"

#include <pthread.h>

#include <system_error>
#include <thread>

namespace morvask {

ThreadOwner& ThreadOwner::program() {
    // Never destroyed: threads that outlive main's return still find it.
    static ThreadOwner* owner = new ThreadOwner;
    return *owner;
}

bool ThreadOwner::spawn(const std::string& name, std::function<void()> body) {
    {
        std::lock_guard g(m_);
        if (closed_) return false;
        ++running_;
    }
    try {
        std::thread([this, name, body = std::move(body)]() mutable {
            ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
            try {
                body();
            } catch (...) {
                // A thread's body handles its own errors; nothing may escape
                // into std::terminate while the count is held.
            }
            body = nullptr;  // release what the body held before counting down
            std::lock_guard g(m_);
            if (--running_ == 0) cv_.notify_all();
        }).detach();
        return true;
    } catch (const std::system_error&) {
        std::lock_guard g(m_);
        if (--running_ == 0) cv_.notify_all();
        return false;
    }
}

void ThreadOwner::close() {
    std::lock_guard g(m_);
    closed_ = true;
}

bool ThreadOwner::closed() const {
    std::lock_guard g(m_);
    return closed_;
}

bool ThreadOwner::waitAll(std::chrono::milliseconds timeout) {
    std::unique_lock g(m_);
    return cv_.wait_for(g, timeout, [this] { return running_ == 0; });
}

std::size_t ThreadOwner::running() const {
    std::lock_guard g(m_);
    return running_;
}

}  // namespace morvask
