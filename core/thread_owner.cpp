/*
 * Runs each body on a joinable thread and keeps its handle in a list until it can be joined. A
 * worker marks its entry done and lowers the count under the mutex; spawn, waitAll and the
 * destructor then move handles out under that mutex and join them after releasing it.
 */
#include "core/thread_owner.h"

#include <pthread.h>

#include <exception>
#include <iostream>
#include <stdexcept>
#include <system_error>

namespace morvask {

namespace {
// What a body let escape, printed on standard error with the thread's name.
void reportEscaped(const std::string& name, const char* what) {
    std::cerr << "morvask: thread \"" << name << "\" ended by an error: " << what << '\n';
}
}  // namespace

ThreadOwner::~ThreadOwner() {
    std::vector<std::thread> all;
    {
        std::unique_lock g(m_);
        closed_ = true;
        // No spawn can raise the count again, because closed_ was set under this same lock.
        cv_.wait(g, [this] { return running_ == 0; });
        for (auto& w : workers_) all.push_back(std::move(w.thread));
        workers_.clear();
    }
    joinAll(all);
    // timer_ is destroyed now, after every worker.
}

std::vector<std::thread> ThreadOwner::takeFinished() {
    std::vector<std::thread> finished;
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->done) {
            finished.push_back(std::move(it->thread));
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
    return finished;
}

void ThreadOwner::joinAll(std::vector<std::thread>& threads) {
    // Each has returned from its body or is about to: these joins are short.
    for (auto& t : threads)
        if (t.joinable()) t.join();
    threads.clear();
}

bool ThreadOwner::spawn(const std::string& name, std::function<void()> body) {
    std::vector<std::thread> finished;
    bool started = false;
    {
        std::lock_guard g(m_);
        if (closed_) return false;
        finished = takeFinished();
        // List iterators stay valid while other entries come and go, so the thread can use this
        // one to mark its own entry.
        auto self = workers_.emplace(workers_.end());
        try {
            // Made under the lock, so that the thread cannot mark itself
            // done before its handle is stored.
            self->thread = std::thread([this, self, name, body = std::move(body)]() mutable {
                ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
                // An exception leaving a thread's function would end the whole program through
                // std::terminate.
                try {
                    body();
                } catch (const std::exception& e) {
                    reportEscaped(name, e.what());
                } catch (...) {
                    reportEscaped(name, "(not a standard exception)");
                }
                body = nullptr;  // release what the body held before counting down
                std::function<void()> allEnded;
                {
                    std::lock_guard g(m_);
                    self->done = true;
                    if (--running_ == 0) {
                        cv_.notify_all();
                        // Swapped out so that it is called once, and without the mutex, which it
                        // may need for calls to this owner.
                        allEnded.swap(allEnded_);
                    }
                }
                if (allEnded) allEnded();
            });
            // The new thread needs the mutex to count down, so it cannot do so before this line.
            ++running_;
            started = true;
        } catch (const std::system_error&) {
            workers_.erase(self);
        }
    }
    // Joined without the mutex, as the last of these threads may still be inside the allEnded
    // callback.
    joinAll(finished);
    return started;
}

void ThreadOwner::close() {
    std::lock_guard g(m_);
    closed_ = true;
}

bool ThreadOwner::closed() const {
    std::lock_guard g(m_);
    return closed_;
}

ThreadOwner& requiredOwner(ThreadOwner* owner, const char* what) {
    if (!owner) throw std::invalid_argument(std::string(what) + ": no thread owner given");
    return *owner;
}

bool ThreadOwner::waitAll(std::chrono::milliseconds timeout) {
    std::vector<std::thread> finished;
    bool none;
    {
        std::unique_lock g(m_);
        // On a timeout this gives false, yet the threads that did finish are still taken and
        // joined.
        none = cv_.wait_for(g, timeout, [this] { return running_ == 0; });
        finished = takeFinished();
    }
    joinAll(finished);
    return none;
}

void ThreadOwner::whenAllEnded(std::function<void()> done) {
    {
        // Checking and storing under one lock leaves no gap in which the last worker could end
        // without seeing the callback.
        std::lock_guard g(m_);
        if (running_ > 0) {
            allEnded_ = std::move(done);
            return;
        }
    }
    if (done) done();
}

std::size_t ThreadOwner::running() const {
    std::lock_guard g(m_);
    return running_;
}

}  // namespace morvask
