// Viewers coming and going from three threads at once against the sharing
// engine on a private Xvfb: each asks for the resolution, moves the pointer
// and types a key, then leaves. The engine stays up, opens and closes no X
// connection on the way, and the next viewer gets in.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/byte_codec.h"
#include "core/msg.h"
#include "host/broadcast.h"
#include "host/sharing_engine.h"
#include "platform/clipboard.h"
#include "platform/dispatch.h"
#include "tests/support/loopback.h"
#include "tests/support/qt_env.h"
#include "tests/support/scripted_host_ui.h"
#include "tests/support/test_viewer.h"
#include "tests/support/x_connections.h"
#include "tests/support/xvfb.h"

using namespace morvask;
using namespace std::chrono_literals;
using test::TestViewer;
using Outcome = TestViewer::Outcome;

namespace {

auto* const env = ::testing::AddGlobalTestEnvironment(new test::QtEnv(true));

constexpr const char* kUnattended = "yük-testi 9";
constexpr int kW = 1024, kH = 768;

// One viewer's visit. Empty when it went as expected, else what went wrong.
std::string visit(int port, bool sayBye) {
    std::unique_ptr<TestViewer> v;
    try {
        v = TestViewer::direct(port);
    } catch (const std::exception& e) {
        return std::string("connect: ") + e.what();
    }
    if (v->login(kUnattended, 10) != Outcome::accepted) return "not admitted";
    try {
        v->send(Msg::resolution);
        auto ack = v->waitFor(Msg::resolutionAck, 10s);
        if (!ack || ack->payload != SharingEngine::resAckPayload(kW, kH)) return "no resolution";
        v->send(Msg::mouse, ByteWriter().u8(0).u8(0).i32(100).i32(200).i32(0).data);
        v->send(Msg::key, ByteWriter().u8(1).i32(65).data);
        v->send(Msg::key, ByteWriter().u8(0).i32(65).data);
        v->send(Msg::resolution);
        if (!v->waitFor(Msg::resolutionAck, 10s)) return "no second resolution";
        if (sayBye) v->send(Msg::bye);
    } catch (const std::exception& e) {
        return std::string("session: ") + e.what();
    }
    return {};
}

TEST(HostStress, ViewersComingAndGoingFromThreeThreads) {
    test::Xvfb server(std::to_string(kW) + "x" + std::to_string(kH));
    test::ScopedDisplay use(server.display());
    ThreadOwner owner;  // before what its threads use, so that it goes after it
    auto state = std::make_shared<SharingState>();
    state->relayId.set("123456789");
    state->oneTimePassword.set("111111");
    state->unattendedPassword.set(std::string(kUnattended));
    SharingOptions options;
    options.threads = &owner;
    options.port = test::freePort();
    options.relaySlots = false;
    options.unattendedEnabled = [] { return true; };
    auto ui = std::make_shared<test::ScriptedHostUi>();
    auto engine = SharingEngine::create(state, ui, makeQtDispatch(), makeQtClipboard(), options);
    engine->toggleShare();
    ASSERT_TRUE(state->sharing);

    // The first visit opens the process's X connections; none after it.
    ASSERT_EQ(visit(options.port, true), "");
    const auto connections = test::unixSocketsOfThisProcess();

    constexpr int kThreads = 3, kMaxVisits = 150;
    const auto until = std::chrono::steady_clock::now() + 8s;
    std::atomic<int> visits{0}, finished{0};
    std::vector<std::string> problems(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kMaxVisits && std::chrono::steady_clock::now() < until; ++i) {
                const std::string p = visit(options.port, i % 2 == 0);  // every other one just hangs up
                if (!p.empty()) {
                    problems[t] = p;
                    break;
                }
                ++visits;
            }
            ++finished;
        });
    }
    // The user-interface thread serves the engine's displays meanwhile.
    EXPECT_TRUE(test::pumpUntil([&] { return finished == kThreads; }, 120s));
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(problems[t], "") << "thread " << t;
    EXPECT_GE(visits, kThreads);

    // Still up: the next viewer gets in and sees the screen.
    auto next = TestViewer::direct(options.port);
    ASSERT_EQ(next->login(kUnattended), Outcome::accepted);
    EXPECT_TRUE(next->waitFor(Msg::frame));
    next->send(Msg::resolution);
    auto ack = next->waitFor(Msg::resolutionAck);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->payload, SharingEngine::resAckPayload(kW, kH));
    EXPECT_EQ(test::unixSocketsOfThisProcess(), connections) << "an X connection was opened or closed";
    std::cout << visits << " visits from " << kThreads << " threads\n";

    engine->stopShare();
    EXPECT_TRUE(next->waitFor(Msg::bye));
    EXPECT_TRUE(test::pumpUntil([&] { return engine->viewerCount() == 0; }, 20s));
    EXPECT_TRUE(engine->broadcast().waitEnd(10s));
}

}  // namespace
