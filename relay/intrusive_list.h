#pragma once
// Intrusive FIFO list: O(1) append, prepend and removal of any member, no
// allocation. An object is in at most one list through a given Links member;
// the list does not own its members and never frees them. The relay's event
// loop keeps its waiting connections and pairs in these (one thread only).
#include <cstddef>

namespace morvask::relay {

template <class T>
struct Links {
    T* prev = nullptr;
    T* next = nullptr;
};

template <class T, Links<T> T::*L>
class IList {
public:
    bool empty() const { return head_ == nullptr; }
    T* front() const { return head_; }
    std::size_t size() const { return size_; }
    void pushBack(T* x) {
        Links<T>& l = x->*L;
        l.prev = tail_;
        l.next = nullptr;
        if (tail_)
            (tail_->*L).next = x;
        else
            head_ = x;
        tail_ = x;
        ++size_;
    }
    void pushFront(T* x) {
        Links<T>& l = x->*L;
        l.prev = nullptr;
        l.next = head_;
        if (head_)
            (head_->*L).prev = x;
        else
            tail_ = x;
        head_ = x;
        ++size_;
    }
    // x must be in this list.
    void remove(T* x) {
        Links<T>& l = x->*L;
        if (l.prev)
            (l.prev->*L).next = l.next;
        else
            head_ = l.next;
        if (l.next)
            (l.next->*L).prev = l.prev;
        else
            tail_ = l.prev;
        l.prev = l.next = nullptr;
        --size_;
    }

private:
    T* head_ = nullptr;
    T* tail_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace morvask::relay
