#include "session/serial_queue.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace morvask {

struct SerialQueue::State {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;
    bool stop = false;
};

SerialQueue::SerialQueue(const std::string& name) : s_(std::make_shared<State>()) {
    // The worker holds the state itself so that it may outlive this object
    // when the destructor runs on the worker.
    worker_ = std::thread([s = s_] {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lk(s->m);
                s->cv.wait(lk, [&] { return s->stop || !s->tasks.empty(); });
                if (s->stop) return;
                task = std::move(s->tasks.front());
                s->tasks.pop_front();
            }
            task();
        }
    });
    ::pthread_setname_np(worker_.native_handle(), name.substr(0, 15).c_str());
}

SerialQueue::~SerialQueue() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard g(s_->m);
        s_->stop = true;
        dropped.swap(s_->tasks);
    }
    s_->cv.notify_all();
    if (worker_.get_id() == std::this_thread::get_id())
        worker_.detach();
    else
        worker_.join();
    // `dropped` is destroyed here, outside the lock: a task's captures may
    // release objects whose destructors take other locks.
}

void SerialQueue::push(std::function<void()> task) {
    {
        std::lock_guard g(s_->m);
        if (s_->stop) return;
        s_->tasks.push_back(std::move(task));
    }
    s_->cv.notify_one();
}

}  // namespace morvask
