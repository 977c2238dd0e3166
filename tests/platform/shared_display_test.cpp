// An X11 desktop's connections to the X server: many threads injecting,
// asking the screen size and capturing at once open and close no display,
// and a server that goes away is counted instead of ending the process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/capture.h"
#include "platform/desktop.h"
#include "platform/input_injection.h"
#include "tests/support/x_connections.h"
#include "tests/support/xvfb.h"
// Last: Xlib's macros.
#include <X11/keysym.h>

using namespace morvask;
using namespace std::chrono_literals;
using test::ScopedDisplay;
using test::Xvfb;

namespace {

// Each thread, again and again, does what a session used to do with a
// display of its own: open input injection, ask XTEST and the screen
// bounds, let it go. Formerly every round opened and closed a display, and
// four threads doing so corrupted libXext's shared lists within seconds.
TEST(SharedDisplay, FourThreadsOpeningQueryingAndDroppingOpenAndCloseNothing) {
    Xvfb server("1024x768");
    ScopedDisplay use(server.display());
    const auto desktop = x11Desktop();
    const PixelRect screen{0, 0, 1024, 768};

    // The first use opens the input and capture connections.
    ASSERT_NE(desktop->openInput(), nullptr);
    ASSERT_NE(desktop->openCapture(), nullptr);
    const auto before = test::unixSocketsOfThisProcess();

    constexpr int kThreads = 4, kRounds = 300;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds && std::chrono::steady_clock::now() < deadline; ++i) {
                auto inj = desktop->openInput();
                if (!inj || inj->mainDisplay() != screen || inj->isKeyDown(XK_a)) ++failures;
                inj.reset();
                if (desktop->mainDisplayBounds() != screen) ++failures;
                if (t == 0 && i % 10 == 0) {
                    // Captures take turns on their own connection.
                    auto cap = desktop->openCapture();
                    if (!cap || cap->grabAll() != GrabResult::ok || cap->width() != 1024) ++failures;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(test::unixSocketsOfThisProcess(), before) << "a display was opened or closed";
}

// Captures take turns on their one connection: a second one opened while
// the first lives gets it once the first is gone.
TEST(SharedDisplay, SecondCaptureWaitsForTheFirst) {
    Xvfb server("640x480");
    ScopedDisplay use(server.display());
    const auto desktop = x11Desktop();
    auto first = desktop->openCapture();
    ASSERT_NE(first, nullptr);
    std::atomic<bool> opened{false};
    std::unique_ptr<ScreenCapture> second;
    std::thread t([&] {
        second = desktop->openCapture();
        opened = true;
    });
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(opened) << "two captures used the connection at once";
    EXPECT_EQ(first->grabAll(), GrabResult::ok);
    first.reset();
    t.join();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->grabAll(), GrabResult::ok);
}

TEST(SharedDisplay, ServerGoingAwayIsCountedAndTheNextServerIsUsed) {
    auto server = std::make_unique<Xvfb>("800x600");
    std::optional<ScopedDisplay> use(std::in_place, server->display());
    const auto desktop = x11Desktop();
    auto inj = desktop->openInput();
    ASSERT_NE(inj, nullptr);
    auto cap = desktop->openCapture();
    ASSERT_NE(cap, nullptr);
    ASSERT_EQ(cap->grabAll(), GrabResult::ok);
    const std::uint64_t losses = desktop->losses();

    server->stop();

    // The process goes on; every call fails quietly, on this thread and on
    // another one.
    EXPECT_EQ(cap->grabAll(), GrabResult::lost);
    EXPECT_EQ(cap->grabAll(), GrabResult::lost);
    EXPECT_GE(desktop->losses(), losses + 1);
    std::thread([&] {
        inj->movePointer(10, 10);
        inj->button(PointerButton::left, true);
        EXPECT_FALSE(inj->key(XK_a, true));
        EXPECT_FALSE(inj->mainDisplay());
        EXPECT_FALSE(desktop->mainDisplayBounds());
    }).join();
    EXPECT_EQ(desktop->losses(), losses + 2) << "capture and input connections, each counted once";
    EXPECT_FALSE(inj->isKeyDown(XK_a));
    cap.reset();
    inj.reset();
    EXPECT_EQ(desktop->openInput(), nullptr);  // nobody answers now

    // A server under the same name or another: new connections.
    use.reset();
    Xvfb next("640x480");
    ScopedDisplay useNext(next.display());
    EXPECT_EQ(desktop->mainDisplayBounds(), (PixelRect{0, 0, 640, 480}));
    auto again = desktop->openCapture();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->grabAll(), GrabResult::ok);
    EXPECT_EQ(again->width(), 640);
    EXPECT_NE(desktop->openInput(), nullptr);
}

}  // namespace
