/*
 * Runs ThreadOwner and DeadlineTimer with real threads and short real delays. The ThreadOwner
 * tests start bodies with spawn, then use waitAll or the destructor as the point after which their
 * effects can be checked. The DeadlineTimer tests have callbacks write to shared locals, guarded
 * by a mutex or an atomic. Long limits such as 5s only bound a failure, since a passing run
 * returns earlier.
 */
#include "core/thread_owner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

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
    // The workers may not have been scheduled yet, so this holds only if spawn itself raises the
    // count before it returns.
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
        // Spawned while the outer thread is still counted, so the count cannot touch zero in
        // between. The sleep lets the outer body end first.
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
    // An exception leaving a std::thread's function would call std::terminate, so it has to be
    // caught around the body.
    ASSERT_TRUE(owner.spawn("thrower", [] { throw std::runtime_error("x"); }));
    EXPECT_TRUE(owner.waitAll(5s));
}

// The owner's destructor closes it and joins every thread: what a thread
// does before it returns is done by the time the owner is gone.
TEST(ThreadOwner, DestructorJoinsThreadsStillRunning) {
    std::atomic<bool> finished{false};
    {
        ThreadOwner owner;
        std::latch started(1);
        ASSERT_TRUE(owner.spawn("slow", [&] {
            started.count_down();
            std::this_thread::sleep_for(100ms);
            finished = true;
        }));
        // Without this wait the owner could be destroyed before the body had begun.
        started.wait();
    }
    EXPECT_TRUE(finished.load());
}

TEST(ThreadOwner, AnEscapingErrorIsPrintedWithTheThreadsName) {
    ThreadOwner owner;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(owner.spawn("thrower-name", [] { throw std::runtime_error("kaputt"); }));
    ASSERT_TRUE(owner.waitAll(5s));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("thrower-name"), std::string::npos) << err;
    EXPECT_NE(err.find("kaputt"), std::string::npos) << err;
}

TEST(ThreadOwner, RequiredOwnerRefusesNone) {
    ThreadOwner owner;
    EXPECT_EQ(&requiredOwner(&owner, "x"), &owner);
    EXPECT_THROW(requiredOwner(nullptr, "Options::threads"), std::invalid_argument);
}

// ---- the deadline timer

TEST(DeadlineTimer, RunsTasksAtTheirDeadlineInOrderAndSkipsCancelledOnes) {
    DeadlineTimer timer;
    std::mutex m;
    std::condition_variable cv;
    std::vector<int> order;
    auto record = [&](int n) {
        // Copies n because the parameter is gone when the task runs.
        return [&, n] {
            std::lock_guard g(m);
            order.push_back(n);
            cv.notify_all();
        };
    };
    const auto t0 = DeadlineTimer::Clock::now();
    // Armed out of order: the deadlines sort to 20, 80 and 150 ms, giving 1, 2, 3. An uncancelled
    // 99 would land between 1 and 2.
    timer.after(150ms, record(3));
    const auto cancelled = timer.after(50ms, record(99));
    timer.after(20ms, record(1));
    timer.after(80ms, record(2));
    timer.cancel(cancelled);
    std::unique_lock g(m);
    ASSERT_TRUE(cv.wait_for(g, 5s, [&] { return order.size() >= 3; })) << "waited for three tasks";
    EXPECT_GE(DeadlineTimer::Clock::now() - t0, 150ms);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(DeadlineTimer, DestructionDropsTasksNotYetDue) {
    std::atomic<bool> ran{false};
    {
        DeadlineTimer timer;
        timer.after(1h, [&] { ran = true; });
    }
    EXPECT_FALSE(ran.load());
}
