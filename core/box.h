#pragma once
// A shared cell through which a task on another thread hands its result to a
// waiting thread. The waiter reads v only after the task has signalled it
// (a semaphore in the caller), which orders the write before the read.
#include <memory>

namespace morvask {

template <class T>
struct Box {
    explicit Box(T initial) : v(std::move(initial)) {}
    T v;
};

template <class T>
std::shared_ptr<Box<T>> makeBox(T initial) {
    return std::make_shared<Box<T>>(std::move(initial));
}

}  // namespace morvask
