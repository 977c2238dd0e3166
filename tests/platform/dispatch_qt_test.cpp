// The user-interface dispatch on a real Qt event loop: tasks handed over by
// several workers at once run on the user-interface thread in their order;
// a task that opens a modal loop lets the later ones run inside it; once the
// application object is gone, tasks are destroyed unrun and run() returns
// false, a worker already waiting in it included.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch.h"
#include "tests/support/qt_env.h"
#include "tests/support/wait_until.h"

using namespace morvask;
using namespace morvask::test;
using namespace std::chrono_literals;

namespace {

struct App {
    int argc = 1;
    char name[8] = "test";
    char* argv[2] = {name, nullptr};
    QCoreApplication app{argc, argv};
};

TEST(QtDispatch, TasksFromWorkersRunOnTheUserInterfaceThreadInTheirOrder) {
    App a;
    auto d = makeQtDispatch();
    constexpr int kWorkers = 4;
    constexpr int kEach = 400;
    // Touched on the user-interface thread only.
    std::vector<std::vector<int>> seen(kWorkers);
    int offThread = 0;
    std::atomic<int> runsTrue{0};

    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w)
        workers.emplace_back([&, w] {
            for (int i = 0; i < kEach; ++i) {
                auto task = [&, w, i] {
                    offThread += !d->onUiThread();
                    seen[w].push_back(i);
                };
                // Every tenth one waits for its task to have run.
                if (i % 10 == 0)
                    runsTrue += d->run(task);
                else
                    d->post(task);
            }
        });
    const bool all = pumpUntil([&] {
        for (const auto& s : seen)
            if (s.size() < static_cast<std::size_t>(kEach)) return false;
        return true;
    });
    for (auto& t : workers) t.join();
    ASSERT_TRUE(all);
    EXPECT_EQ(offThread, 0);
    EXPECT_EQ(runsTrue.load(), kWorkers * kEach / 10);
    for (int w = 0; w < kWorkers; ++w) {
        ASSERT_EQ(seen[w].size(), static_cast<std::size_t>(kEach)) << w;
        for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[w][i], i) << "worker " << w;
    }
}

// A task that opens a modal loop (a question box) does not hold up the
// tasks handed over after it: they run inside that loop, in their order.
TEST(QtDispatch, ATaskInAModalLoopLetsTheLaterOnesRunInOrder) {
    App a;
    auto d = makeQtDispatch();
    std::vector<std::string> order;
    d->post([&] {
        order.push_back("modal opens");
        QEventLoop modal;
        QTimer bound;
        QObject::connect(&bound, &QTimer::timeout, &modal, &QEventLoop::quit);
        bound.start(10000);
        std::thread([&] {
            d->post([&] { order.push_back("second"); });
            d->post([&] {
                order.push_back("third");
                modal.quit();
            });
        }).join();
        modal.exec();
        order.push_back("modal closes");
    });
    ASSERT_TRUE(pumpUntil([&] { return order.size() == 4; }, 15s));
    EXPECT_EQ(order, (std::vector<std::string>{"modal opens", "second", "third", "modal closes"}));
}

// Once the application object is gone, nothing is left waiting: a queued
// task and one handed over later are destroyed unrun, and run() returns
// false, also to a worker that was already waiting in it. (Whether the
// worker's run() queues its task before the application goes or after,
// it must return false; mostly it is waiting by then.)
TEST(QtDispatch, AfterTheApplicationIsGoneTasksAreDroppedAndRunSaysSo) {
    std::shared_ptr<UiDispatch> d;
    std::weak_ptr<int> queued;
    std::weak_ptr<int> inRun;
    std::atomic<bool> calling{false};
    std::atomic<bool> waiterRan{true};
    std::thread waiter;
    {
        App a;
        d = makeQtDispatch();
        auto token = std::make_shared<int>(1);
        queued = token;
        d->post([token] { ADD_FAILURE() << "ran after its application was gone"; });
        token.reset();
        auto probe = std::make_shared<int>(2);
        inRun = probe;
        waiter = std::thread([&, probe = std::move(probe)]() mutable {
            calling = true;
            waiterRan = d->run([probe = std::move(probe)] { ADD_FAILURE() << "ran after its application was gone"; });
        });
        ASSERT_TRUE(waitUntil([&] { return calling.load(); }, 10s));
    }
    waiter.join();
    EXPECT_TRUE(queued.expired());
    EXPECT_TRUE(inRun.expired());
    EXPECT_FALSE(waiterRan.load());

    auto later = std::make_shared<int>(3);
    std::weak_ptr<int> laterWeak = later;
    std::thread([&] {
        d->post([later = std::move(later)] { ADD_FAILURE() << "ran"; });
        EXPECT_FALSE(d->run([] { ADD_FAILURE() << "ran"; }));
    }).join();
    EXPECT_TRUE(laterWeak.expired());
}

}  // namespace
