// UiDispatch on the Qt event loop: queued functor calls on a context object
// that lives on the user-interface thread. The QCoreApplication owns that
// object; once the application is destroyed its queued calls are deleted
// unrun, which also releases a waiting run().
#include <QCoreApplication>
#include <QObject>
#include <QThread>
#include <atomic>
#include <memory>
#include <semaphore>
#include <thread>
#include <utility>

#include "platform/dispatch.h"

namespace morvask {

namespace {

// A queued call is built on the posting thread, inside Qt's queue, and run
// and destroyed on the user-interface thread. Qt's queue passes it across
// under Qt's own lock; this flag passes it across in plain C++ as well: the
// poster sets it (release) once Qt has taken the call, and the user-interface
// thread reads it (acquire) before it runs the call and before it destroys it,
// so everything the poster wrote into the call is seen complete there.
class Handoff {
public:
    void publish() { done_.store(true, std::memory_order_release); }

    // Returns at once unless the poster has not yet returned from the post
    // that queued this call; then it waits those few instructions out.
    void await() const {
        while (!done_.load(std::memory_order_acquire)) std::this_thread::yield();
    }

private:
    std::atomic<bool> done_{false};
};

// The functor Qt queues: the caller's function and the hand-off flag. Its
// destructor waits for the flag before the function's captures are
// destroyed, which also covers a call Qt drops unrun.
template <typename F>
class HandedCall {
public:
    HandedCall(std::shared_ptr<Handoff> handoff, F fn)
        : handoff_(std::move(handoff)), fn_(std::move(fn)) {}
    HandedCall(HandedCall&&) noexcept = default;
    HandedCall(const HandedCall&) = delete;
    HandedCall& operator=(const HandedCall&) = delete;
    HandedCall& operator=(HandedCall&&) = delete;
    ~HandedCall() {
        if (handoff_) handoff_->await();
    }

    void operator()() {
        handoff_->await();
        fn_();
    }

private:
    std::shared_ptr<Handoff> handoff_;  // declared first: outlives fn_
    F fn_;
};

class QtDispatch final : public UiDispatch {
public:
    QtDispatch() : ctx_(new QObject(QCoreApplication::instance())) {}

    void post(std::function<void()> task) override { queue(std::move(task)); }

    bool run(std::function<void()> task) override {
        if (onUiThread()) {
            task();
            return true;
        }
        // The waiter is released when the queued call is destroyed, after it
        // ran or when Qt drops it unrun.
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

    bool onUiThread() const override { return QThread::currentThread() == ctx_->thread(); }

private:
    template <typename F>
    void queue(F fn) {
        auto handoff = std::make_shared<Handoff>();
        QMetaObject::invokeMethod(ctx_, HandedCall<F>(handoff, std::move(fn)),
                                  Qt::QueuedConnection);
        handoff->publish();
    }

    QObject* ctx_;  // owned by the application object
};

}  // namespace

std::shared_ptr<UiDispatch> makeQtDispatch() { return std::make_shared<QtDispatch>(); }

}  // namespace morvask
