#pragma once
// A value replaced on one thread and read on others, always handed over
// whole: readers get a copy of the latest complete value, never a torn one.
#include <mutex>
#include <utility>

namespace morvask {

template <class T>
class Handover {
public:
    Handover() = default;
    explicit Handover(T v) : v_(std::move(v)) {}

    T get() const {
        std::lock_guard g(m_);
        return v_;
    }
    void set(T v) {
        std::lock_guard g(m_);
        v_ = std::move(v);
    }
    // Replaces the value and returns the previous one.
    T exchange(T v) {
        std::lock_guard g(m_);
        std::swap(v_, v);
        return v;
    }

private:
    mutable std::mutex m_;
    T v_{};
};

}  // namespace morvask
