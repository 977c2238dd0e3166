// UiDispatch on the Qt event loop: queued functor calls on a context object
// that lives on the user-interface thread. The QCoreApplication owns that
// object; once the application is destroyed its queued calls are deleted
// unrun, which also releases a waiting run().
#include <QCoreApplication>
#include <QObject>
#include <QThread>
#include <semaphore>

#include "platform/dispatch.h"

namespace morvask {

namespace {

class QtDispatch final : public UiDispatch {
public:
    QtDispatch() : ctx_(new QObject(QCoreApplication::instance())) {}

    void post(std::function<void()> task) override {
        QMetaObject::invokeMethod(ctx_, std::move(task), Qt::QueuedConnection);
    }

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
            std::shared_ptr<Done> d;
            ~Release() { d->sem.release(); }
        };
        auto done = std::make_shared<Done>();
        auto release = std::make_shared<Release>(Release{done});
        QMetaObject::invokeMethod(
            ctx_,
            [task = std::move(task), release, done]() {
                task();
                done->ran = true;
            },
            Qt::QueuedConnection);
        release.reset();
        done->sem.acquire();
        return done->ran;
    }

    bool onUiThread() const override { return QThread::currentThread() == ctx_->thread(); }

private:
    QObject* ctx_;  // owned by the application object
};

}  // namespace

std::shared_ptr<UiDispatch> makeQtDispatch() { return std::make_shared<QtDispatch>(); }

}  // namespace morvask
