#include "core/thread_owner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>

using namespace morvask;
using namespace std::chrono_literals;

TEST(ThreadOwner, WaitAllReturnsOnceEveryThreadHasEnded) {
    ThreadOwner owner;
    std::latch release(1);
    std::atomic<int> done{0};
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(owner.spawn("worker", [&] {
            release.wait();
            ++done;
        }));
    }
    EXPECT_EQ(owner.running(), 4u);
    EXPECT_FALSE(owner.waitAll(20ms));  // still blocked
    release.count_down();
    ASSERT_TRUE(owner.waitAll(5s));
    EXPECT_EQ(done.load(), 4);
    EXPECT_EQ(owner.running(), 0u);
}

TEST(ThreadOwner, ThreadsStartedByThreadsAreCounted) {
    ThreadOwner owner;
    std::atomic<bool> innerRan{false};
    ASSERT_TRUE(owner.spawn("outer", [&] {
        owner.spawn("inner", [&] {
            std::this_thread::sleep_for(20ms);
            innerRan = true;
        });
    }));
    ASSERT_TRUE(owner.waitAll(5s));
    EXPECT_TRUE(innerRan.load());
}

TEST(ThreadOwner, ClosedOwnerRefusesNewThreads) {
    ThreadOwner owner;
    owner.close();
    bool ran = false;
    EXPECT_FALSE(owner.spawn("late", [&] { ran = true; }));
    EXPECT_TRUE(owner.waitAll(1s));
    EXPECT_FALSE(ran);
}

TEST(ThreadOwner, ExceptionInBodyStillCountsDown) {
    ThreadOwner owner;
    ASSERT_TRUE(owner.spawn("thrower", [] { throw std::runtime_error("x"); }));
    EXPECT_TRUE(owner.waitAll(5s));
}
