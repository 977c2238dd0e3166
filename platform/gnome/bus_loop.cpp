/*
 * Runs a GLib main loop on a private thread and lets other threads have work done there. run()
 * hands a call to the loop's context and blocks on a semaphore until that call has finished.
 */
#include "platform/gnome/bus_loop.h"

#include <pthread.h>

#include <semaphore>

namespace morvask::gnome {

BusLoop::BusLoop() : ctx_(g_main_context_new()), loop_(g_main_loop_new(ctx_, FALSE)) {
    thread_ = std::thread([this] {
        ::pthread_setname_np(::pthread_self(), "mutter-bus");
        g_main_context_push_thread_default(ctx_);
        g_main_loop_run(loop_);
        g_main_context_pop_thread_default(ctx_);
    });
}

BusLoop::~BusLoop() {
    // Quitting before the loop runs is kept: g_main_loop_run then returns
    // at once.
    g_main_context_invoke(ctx_, [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
    }, loop_);
    // The thread uses both the loop and the context, so they are released only after it has ended.
    if (thread_.joinable()) thread_.join();
    // Sources still attached (finished watches) go with the context.
    while (g_main_context_iteration(ctx_, FALSE)) {
    }
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
}

void BusLoop::run(const std::function<void()>& task) {
    // Waiting here for the loop's own thread would block for ever.
    if (onLoopThread()) {
        task();
        return;
    }
    // Lives on the caller's stack, which is enough because run() does not return before `done` is
    // released.
    struct Call {
        const std::function<void()>& task;
        std::binary_semaphore done{0};
    } call{task};
    g_main_context_invoke(ctx_, [](gpointer p) -> gboolean {
        auto* c = static_cast<Call*>(p);
        c->task();
        c->done.release();
        return G_SOURCE_REMOVE;
    }, &call);
    call.done.acquire();
}

}  // namespace morvask::gnome
