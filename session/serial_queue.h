#pragma once
// A serial work queue with one worker thread of its own: tasks run one after
// another in the order they were pushed.
//
// Destruction stops the worker; tasks not yet started are dropped unrun. The
// destructor waits for a running task to end, except when it runs on the
// worker itself (the last owner was released inside a task): the worker then
// finishes on its own after that task.
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace morvask {

class SerialQueue {
public:
    // `name` is the worker's thread name (at most 15 characters are kept).
    explicit SerialQueue(const std::string& name);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void push(std::function<void()> task);

private:
    struct State;
    std::shared_ptr<State> s_;
    std::thread worker_;
};

}  // namespace morvask
