#pragma once
// The user-interface thread, as seen from the layers that run without
// windows (session, sharing engine). Everything that touches the screen or
// the clipboard runs there; other threads hand it over through this service.
//
// Threads: post() and run() may be called from any thread. Tasks run on the
// user-interface thread one at a time, in the order they were handed over.
// Once the user-interface loop has gone, tasks are dropped unrun (their
// captured state is still destroyed), and run() then returns false instead
// of waiting for ever.
#include <functional>
#include <memory>

namespace morvask {

class UiDispatch {
public:
    virtual ~UiDispatch() = default;

    // Queues the task and returns at once.
    virtual void post(std::function<void()> task) = 0;
    // Runs the task on the user-interface thread and waits until it has
    // finished. On the user-interface thread itself it runs the task at once.
    // False when the task was dropped instead of run.
    virtual bool run(std::function<void()> task) = 0;
    // Whether the calling thread is the user-interface thread.
    virtual bool onUiThread() const = 0;
};

// The Qt event loop of the running QCoreApplication (platform/qt). Made on the
// user-interface thread after the application object exists.
std::shared_ptr<UiDispatch> makeQtDispatch();

}  // namespace morvask
