#pragma once
// A GLib main loop on a thread of its own ("mutter-bus"), where the GNOME
// backend's D-Bus signals (a session closing, its stream appearing, the
// clipboard changing, the compositor leaving the bus) are delivered.
//
// Threads: made and destroyed on any one thread; context() from any. The
// destructor quits the loop and joins the thread, after which no callback
// of this loop runs any more.
#include <glib.h>

#include <functional>
#include <thread>

namespace morvask::gnome {

class BusLoop {
public:
    BusLoop();
    ~BusLoop();
    BusLoop(const BusLoop&) = delete;
    BusLoop& operator=(const BusLoop&) = delete;

    GMainContext* context() const { return ctx_; }
    // Whether the calling thread is the loop's.
    bool onLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }
    // Runs `task` on the loop's thread and waits for it (at once when called
    // there). Only while the loop runs, that is before the destructor.
    void run(const std::function<void()>& task);

private:
    GMainContext* ctx_;
    GMainLoop* loop_;
    std::thread thread_;
};

}  // namespace morvask::gnome
