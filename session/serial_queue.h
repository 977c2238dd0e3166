#pragma once
// A serial work queue: tasks run one after another, in the order they were
// pushed, on a worker thread started through a ThreadOwner.
//
// The worker runs only while there is work: push starts it when none runs,
// and it returns once the queue has stayed empty for kIdle. An idle queue
// (a session with nothing to send) holds no thread, so the owner never waits
// for the worker of a queue that somebody forgot to drop.
//
// Destruction stops the worker; tasks not yet started are dropped unrun. The
// destructor waits for a running task to end, except when it runs on the
// worker itself (the last owner was released inside a task): the worker then
// returns right after that task. Either way the ThreadOwner joins it; the
// owner must outlive the queue.
//
// When the owner refuses a thread (it is closed: the program is quitting),
// the tasks waiting are dropped.
//
// Threads: push from any thread; destruction from any thread, the worker's
// included.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/thread_owner.h"

namespace morvask {

class SerialQueue {
public:
    static constexpr std::chrono::milliseconds kIdle{200};

    // `name` is the worker's thread name (at most 15 characters are kept).
    SerialQueue(std::string name, ThreadOwner& threads);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void push(std::function<void()> task);

private:
    struct State;
    static void work(const std::shared_ptr<State>& s);

    const std::string name_;
    ThreadOwner& threads_;
    std::shared_ptr<State> s_;
};

}  // namespace morvask
