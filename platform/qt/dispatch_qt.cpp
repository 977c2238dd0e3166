// UiDispatch on the Qt event loop. Tasks wait in a queue of our own, under
// our own lock; Qt only carries a wake-up, an empty event, to a context
// object that lives on the user-interface thread, which then runs what is
// queued, oldest first. The task itself never travels inside Qt: a worker
// hands it over through the lock, which every part of the program, and
// ThreadSanitizer, can see.
//
// The QCoreApplication owns the context object. When the application is
// destroyed, the queue is closed: what waits in it is destroyed unrun, and
// so is every task handed over afterwards, which also releases a waiting
// run().
#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>
#include <deque>
#include <memory>
#include <mutex>
#include <semaphore>
#include <utility>

#include "platform/dispatch.h"

namespace morvask {

namespace {

// The tasks handed to the user-interface thread, shared by the dispatch
// (which workers may hold after the application has gone) and the context
// object (which the application destroys).
class TaskQueue {
public:
    // Queues `task` and calls `wake` under the lock, so that the context
    // object cannot be destroyed in between. False, with `task` left as it
    // is, once the queue is closed.
    template <typename Wake>
    bool push(std::function<void()>& task, Wake&& wake) {
        std::lock_guard g(m_);
        if (closed_) return false;
        tasks_.push_back(std::move(task));
        wake();
        return true;
    }

    // The oldest task, or an empty function when none waits.
    std::function<void()> pop() {
        std::lock_guard g(m_);
        if (tasks_.empty()) return {};
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        return task;
    }

    // No task is accepted from now on; those still queued are destroyed,
    // outside the lock (a task's captures may hand over more work).
    void close() {
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard g(m_);
            closed_ = true;
            dropped.swap(tasks_);
        }
    }

private:
    std::mutex m_;
    std::deque<std::function<void()>> tasks_;  // under m_
    bool closed_ = false;                      // under m_
};

// Lives on the user-interface thread, a child of the application object.
// Every event it gets is a wake-up: it runs the queued tasks one at a time,
// taking each out before it runs, so that a task that opens a modal loop
// lets the later ones run inside that loop, still in their order.
class TaskRunner final : public QObject {
public:
    explicit TaskRunner(std::shared_ptr<TaskQueue> queue)
        : QObject(QCoreApplication::instance()), queue_(std::move(queue)) {}
    ~TaskRunner() override { queue_->close(); }

protected:
    void customEvent(QEvent*) override {
        while (std::function<void()> task = queue_->pop()) task();
    }

private:
    std::shared_ptr<TaskQueue> queue_;
};

class QtDispatch final : public UiDispatch {
public:
    QtDispatch() : queue_(std::make_shared<TaskQueue>()), runner_(new TaskRunner(queue_)) {}

    void post(std::function<void()> task) override { queue(std::move(task)); }

    bool run(std::function<void()> task) override {
        if (onUiThread()) {
            task();
            return true;
        }
        // The waiter is released when the queued task is destroyed, after it
        // ran or when it is dropped unrun.
        struct Done {
            std::binary_semaphore sem{0};
            bool ran = false;
        };
        struct Release {
            explicit Release(std::shared_ptr<Done> done) : d(std::move(done)) {}
            Release(const Release&) = delete;
            Release& operator=(const Release&) = delete;
            ~Release() { d->sem.release(); }
            std::shared_ptr<Done> d;
        };
        auto done = std::make_shared<Done>();
        auto release = std::make_shared<Release>(done);
        queue([task = std::move(task), release, done]() {
            task();
            done->ran = true;
        });
        release.reset();
        done->sem.acquire();
        return done->ran;
    }

    bool onUiThread() const override { return QThread::currentThread() == thread_; }

private:
    void queue(std::function<void()> task) {
        // The wake-up carries nothing: Qt delivers it and deletes it.
        if (!queue_->push(task, [this] { QCoreApplication::postEvent(runner_, new QEvent(QEvent::User)); }))
            task = nullptr;  // the application has gone: destroyed unrun
    }

    std::shared_ptr<TaskQueue> queue_;
    TaskRunner* runner_;  // owned by the application object; valid while the queue is open
    QThread* const thread_ = QCoreApplication::instance()->thread();
};

}  // namespace

std::shared_ptr<UiDispatch> makeQtDispatch() { return std::make_shared<QtDispatch>(); }

}  // namespace morvask
