#include "session/serial_queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace morvask {

struct SerialQueue::State {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;
    bool stop = false;
    bool working = false;     // a worker runs (or is being started)
    std::thread::id worker;   // the running worker's, once it runs
};

SerialQueue::SerialQueue(std::string name, ThreadOwner& threads)
    : name_(std::move(name)), threads_(threads), s_(std::make_shared<State>()) {}

SerialQueue::~SerialQueue() {
    std::deque<std::function<void()>> dropped;
    {
        std::unique_lock lk(s_->m);
        s_->stop = true;
        dropped.swap(s_->tasks);
        s_->cv.notify_all();
        // On the worker itself the loop ends when this task returns.
        if (s_->worker != std::this_thread::get_id()) s_->cv.wait(lk, [&] { return !s_->working; });
    }
    // `dropped` is destroyed here, outside the lock: a task's captures may
    // release objects whose destructors take other locks.
}

void SerialQueue::push(std::function<void()> task) {
    {
        std::lock_guard g(s_->m);
        if (s_->stop) return;
        s_->tasks.push_back(std::move(task));
        if (s_->working) {
            s_->cv.notify_one();
            return;
        }
        s_->working = true;
    }
    // The worker holds the state itself so that it may outlive this object
    // when the destructor runs on the worker.
    if (threads_.spawn(name_, [s = s_] { work(s); })) return;
    std::deque<std::function<void()>> dropped;
    std::lock_guard g(s_->m);
    dropped.swap(s_->tasks);
    s_->working = false;
    s_->cv.notify_all();
}

void SerialQueue::work(const std::shared_ptr<State>& s) {
    std::unique_lock lk(s->m);
    s->worker = std::this_thread::get_id();
    for (;;) {
        if (!s->cv.wait_for(lk, kIdle, [&] { return s->stop || !s->tasks.empty(); }) || s->stop) break;
        std::function<void()> task = std::move(s->tasks.front());
        s->tasks.pop_front();
        lk.unlock();
        task();
        task = nullptr;  // its captures go before the lock is taken again
        lk.lock();
    }
    s->worker = {};
    s->working = false;
    s->cv.notify_all();
}

}  // namespace morvask
