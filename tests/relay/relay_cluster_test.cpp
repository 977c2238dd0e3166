// The relay beyond one machine, on loopback: three morvask-relay nodes
// behind two HAProxy front ends that run the configuration shipped in
// deploy/haproxy and share their stick table as peers. Thirty hosts keep the
// real relay slots of the sharing engine parked through one front end;
// thirty viewers (the real relay request) come through the other. Then one
// node dies mid-session.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "host/relay_slots.h"
#include "net/relay_client.h"
#include "tests/support/haproxy_process.h"
#include "tests/support/loopback.h"
#include "tests/support/relay_process.h"
#include "tests/support/tcp_client.h"

using namespace morvask;
using namespace morvask::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kHosts = 30;
constexpr int kNodes = 3;
constexpr std::size_t kChunk = 4000;

// One sharing host: its six relay slots, each of which serves the viewer
// it is paired with by sending back every chunk the viewer sends, each byte
// changed, until the connection ends.
struct Host {
    std::string id;
    int front = 0;  // the front end its slots park through
    SharingState state;
    std::atomic<int> sessions{0};
    std::atomic<int> ended{0};
    RelaySlots slots{state};  // last: joins the slots while what they use exists

    void start(const std::string& relay) {
        state.relayId.set(id);
        state.sharing = true;
        slots.start([this](std::shared_ptr<Sock> sock, std::string, bool, std::string) {
            ++sessions;
            try {
                for (;;) {
                    Bytes b = sock->readExact(kChunk);
                    for (auto& x : b) x ^= 0x5A;
                    sock->writeAll(b);
                }
            } catch (const ConnectionError&) {
            }
            sock->close();
            ++ended;
        }, keyed(relay));
    }
    // Each host claims its ID with a key of its own, through the front ends
    // that route on the ID at the start of the line.
    static RelaySlotOptions keyed(const std::string& relay) {
        RelaySlotOptions o;
        o.address = [relay] { return relay; };
        o.machineKey = [] { return MachineKey::generate(); };
        return o;
    }
    std::size_t registered() {
        std::lock_guard g(state.peersLock);
        return state.relaySlotSocks.size();
    }
    void stop() {
        state.sharing = false;
        closeRelaySockets(state);
    }
};

// One chunk there and back; false when the session is gone.
bool exchange(Sock& viewer, std::uint32_t seed) {
    Bytes out(kChunk);
    for (std::size_t i = 0; i < kChunk; ++i) out[i] = static_cast<std::uint8_t>((seed * 2654435761u + i * 40503u) >> 7);
    try {
        viewer.writeAll(out);
        const Bytes back = viewer.readExact(kChunk);
        for (std::size_t i = 0; i < kChunk; ++i)
            if (back[i] != (out[i] ^ 0x5A)) return false;
        return true;
    } catch (const ConnectionError&) {
        return false;
    }
}

std::string address(int port) { return "127.0.0.1:" + std::to_string(port); }

template <class F>
bool waitUntil(F condition, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The verbose log line of a node holding all six slots of id at once.
std::string allSixParked(const std::string& id) { return "parked " + id + " from"; }

int parkedAtOnce(const RelayProcess& node, const std::string& id) {
    std::istringstream in(node.log());
    int most = 0;
    for (std::string line; std::getline(in, line);) {
        const auto at = line.find(allSixParked(id));
        if (at == std::string::npos) continue;
        const auto open = line.rfind('(');
        if (open != std::string::npos) most = std::max(most, std::atoi(line.c_str() + open + 1));
    }
    return most;
}

}  // namespace

TEST(RelayCluster, HostsAndViewersMeetAcrossFrontEndsAndSurviveANodeDying) {
    // Nodes trust only the front ends (all on 127.0.0.1 here).
    std::vector<std::unique_ptr<RelayProcess>> nodes;
    for (int n = 0; n < kNodes; ++n)
        nodes.push_back(std::make_unique<RelayProcess>(std::vector<std::string>{"--proxy-from", "127.0.0.1"}));
    const std::array<int, 2> frontPort{freePort(), freePort()};
    const std::array<int, 2> peerPort{freePort(), freePort()};
    std::vector<std::unique_ptr<HaproxyProcess>> fronts;
    for (int f = 0; f < 2; ++f) {
        fronts.push_back(std::make_unique<HaproxyProcess>(
            "front" + std::to_string(f + 1),
            std::map<std::string, std::string>{
                {"MORVASK_MAXCONN", "2000"},
                {"MORVASK_BIND", address(frontPort[f])},
                {"MORVASK_PEER_FRONT1", address(peerPort[0])},
                {"MORVASK_PEER_FRONT2", address(peerPort[1])},
                {"MORVASK_NODE1", address(nodes[0]->port())},
                {"MORVASK_NODE2", address(nodes[1]->port())},
                {"MORVASK_NODE3", address(nodes[2]->port())},
            }));
    }
    auto nodeName = [](int n) { return "node" + std::to_string(n + 1); };

    // Hosts 0, 2, 4 ... park through the first front end, the others
    // through the second. The slots read the relay address once, as they
    // start, so the address is switched only when all of them have.
    std::vector<std::unique_ptr<Host>> hosts;
    for (int i = 0; i < kHosts; ++i) {
        auto h = std::make_unique<Host>();
        h->id = std::to_string(310000000 + i * 7919);
        h->front = i % 2;
        hosts.push_back(std::move(h));
    }
    struct StopAll {
        std::vector<std::unique_ptr<Host>>& hosts;
        ~StopAll() {
            for (auto& h : hosts) h->stop();
            for (auto& h : hosts)
                h->slots.waitEnd(20s);
        }
    } stopAll{hosts};
    for (int f = 0; f < 2; ++f) {
        for (auto& h : hosts)
            if (h->front == f) h->start(address(frontPort[f]));
        for (auto& h : hosts) {
            if (h->front == f) {
                ASSERT_TRUE(waitUntil([&] { return h->registered() == 6; }, 10s)) << h->id;
            }
        }
    }

    // Every host's six slots sit on one node.
    std::map<std::string, int> nodeOf;
    for (auto& h : hosts) {
        const bool parked = waitUntil(
            [&] {
                for (int n = 0; n < kNodes; ++n)
                    if (parkedAtOnce(*nodes[static_cast<std::size_t>(n)], h->id) == 6) {
                        nodeOf[h->id] = n;
                        return true;
                    }
                return false;
            },
            10s);
        ASSERT_TRUE(parked) << h->id << " is not parked whole on one node";
        for (int n = 0; n < kNodes; ++n) {
            if (n != nodeOf[h->id]) {
                EXPECT_EQ(nodes[static_cast<std::size_t>(n)]->count("parked " + h->id), 0) << h->id;
            }
        }
    }
    std::array<int, kNodes> idsPerNode{};
    for (const auto& [id, n] : nodeOf) ++idsPerNode[static_cast<std::size_t>(n)];
    for (int n = 0; n < kNodes; ++n) EXPECT_GT(idsPerNode[static_cast<std::size_t>(n)], 0) << nodeName(n) << " holds no host";

    // Both front ends know every ID's node, whichever front end it came through.
    auto tablesAgree = [&] {
        for (auto& f : fronts) {
            const auto t = f->table();
            for (auto& h : hosts) {
                const auto it = t.find(h->id);
                if (it == t.end() || it->second != nodeName(nodeOf[h->id])) return false;
            }
        }
        return true;
    };
    EXPECT_TRUE(waitUntil(tablesAgree, 5s)) << fronts[0]->command("show table relay_nodes") << "\n"
                                            << fronts[1]->command("show table relay_nodes");

    // Thirty viewers through the other front end, all at once.
    std::vector<std::shared_ptr<Sock>> viewers(kHosts);
    {
        std::vector<std::future<std::shared_ptr<Sock>>> asks;
        for (auto& h : hosts)
            asks.push_back(std::async(std::launch::async, [&h = *h, &frontPort] {
                return relayRequest(address(frontPort[static_cast<std::size_t>(1 - h.front)]), h.id);
            }));
        for (int i = 0; i < kHosts; ++i) {
            try {
                viewers[static_cast<std::size_t>(i)] = asks[static_cast<std::size_t>(i)].get();
            } catch (const ConnectionError& e) {
                ADD_FAILURE() << "viewer for " << hosts[static_cast<std::size_t>(i)]->id << ": " << e.what();
            }
        }
    }
    for (int i = 0; i < kHosts; ++i) {
        ASSERT_TRUE(viewers[static_cast<std::size_t>(i)]);
        viewers[static_cast<std::size_t>(i)]->setRecvTimeout(5);
        EXPECT_TRUE(exchange(*viewers[static_cast<std::size_t>(i)], static_cast<std::uint32_t>(i))) << hosts[static_cast<std::size_t>(i)]->id;
    }
    for (auto& h : hosts) EXPECT_EQ(h->sessions, 1) << h->id;

    // The node with the most hosts dies; the others' parked connections and
    // sessions are not to be touched.
    const int dead = static_cast<int>(std::max_element(idsPerNode.begin(), idsPerNode.end()) - idsPerNode.begin());
    std::map<std::string, int> parkedBefore;
    for (auto& h : hosts)
        if (nodeOf[h->id] != dead) parkedBefore[h->id] = nodes[static_cast<std::size_t>(nodeOf[h->id])]->count("parked " + h->id);
    const auto killedAt = Clock::now();
    nodes[static_cast<std::size_t>(dead)]->kill();

    for (int i = 0; i < kHosts; ++i) {
        Host& h = *hosts[static_cast<std::size_t>(i)];
        Sock& v = *viewers[static_cast<std::size_t>(i)];
        if (nodeOf[h.id] == dead) {
            // Its session ends: the viewer hears the end at once, no timeout.
            const auto t = Clock::now();
            EXPECT_FALSE(exchange(v, 1000u + static_cast<std::uint32_t>(i))) << h.id;
            EXPECT_LT(Clock::now() - t, 4s) << h.id << ": the end came only by timeout";
        }
    }

    // Its hosts park again, all six slots on one live node, within 10 s.
    std::map<std::string, int> movedTo;
    for (auto& h : hosts) {
        if (nodeOf[h->id] != dead) continue;
        const bool back = waitUntil(
            [&] {
                for (int n = 0; n < kNodes; ++n)
                    if (n != dead && parkedAtOnce(*nodes[static_cast<std::size_t>(n)], h->id) == 6) {
                        movedTo[h->id] = n;
                        return true;
                    }
                return false;
            },
            std::chrono::duration_cast<std::chrono::milliseconds>(killedAt + 10s - Clock::now()));
        EXPECT_TRUE(back) << h->id << " did not re-park within 10 s of the node's death";
    }
    const double reparkSeconds = std::chrono::duration<double>(Clock::now() - killedAt).count();
    std::cout << "hosts of the dead node (" << idsPerNode[static_cast<std::size_t>(dead)] << ") parked again after "
              << reparkSeconds << " s\n";

    // New viewers for those IDs pair, through either front end.
    for (int i = 0; i < kHosts; ++i) {
        Host& h = *hosts[static_cast<std::size_t>(i)];
        if (nodeOf[h.id] != dead) continue;
        for (int f = 0; f < 2; ++f) {
            try {
                auto v = relayRequest(address(frontPort[static_cast<std::size_t>(f)]), h.id);
                v->setRecvTimeout(5);
                EXPECT_TRUE(exchange(*v, 2000u + static_cast<std::uint32_t>(i))) << h.id;
                v->close();
            } catch (const ConnectionError& e) {
                ADD_FAILURE() << "new viewer for " << h.id << " through front end " << f + 1 << ": " << e.what();
            }
        }
    }

    // Nothing else was disturbed: the other sessions still carry bytes,
    // none of them ended, no parked slot of theirs had to park again.
    for (int i = 0; i < kHosts; ++i) {
        Host& h = *hosts[static_cast<std::size_t>(i)];
        if (nodeOf[h.id] == dead) continue;
        EXPECT_TRUE(exchange(*viewers[static_cast<std::size_t>(i)], 3000u + static_cast<std::uint32_t>(i))) << h.id;
        EXPECT_EQ(h.ended, 0) << h.id;
        EXPECT_EQ(nodes[static_cast<std::size_t>(nodeOf[h.id])]->count("parked " + h.id), parkedBefore[h.id]) << h.id;
    }

    // Both tables now send the moved IDs to their new node.
    for (const auto& [id, n] : movedTo) nodeOf[id] = n;
    EXPECT_TRUE(waitUntil(tablesAgree, 5s)) << fronts[0]->command("show table relay_nodes") << "\n"
                                            << fronts[1]->command("show table relay_nodes");
    for (auto& v : viewers)
        if (v) v->close();
}

// A front end checks every node each second. At the default verbosity a
// node logs none of those checks; a second node, verbose, counts them.
TEST(RelayCluster, FrontEndHealthChecksLeaveNoLogLine) {
    RelayProcess quiet({"--proxy-from", "127.0.0.1"}, /*verbose=*/false);
    RelayProcess counting({"--proxy-from", "127.0.0.1"});
    const int frontPort = freePort();
    HaproxyProcess front("front1", {
                                       {"MORVASK_MAXCONN", "100"},
                                       {"MORVASK_BIND", address(frontPort)},
                                       {"MORVASK_PEER_FRONT1", address(freePort())},
                                       {"MORVASK_PEER_FRONT2", address(freePort())},
                                       {"MORVASK_NODE1", address(quiet.port())},
                                       {"MORVASK_NODE2", address(counting.port())},
                                       {"MORVASK_NODE3", address(freePort())},  // nobody: down
                                   });
    EXPECT_TRUE(waitUntil([&] { return counting.count("closed 127.0.0.1:") >= 3; }, 10s)) << counting.log();
    EXPECT_EQ(quiet.count(""), 1) << "only the start line:\n" << quiet.log();

    // The node does log what matters.
    TcpClient v(quiet.port());
    ASSERT_TRUE(v.send("PROXY TCP4 192.0.2.7 127.0.0.1 50000 7771\r\nVIEW 999999999\n"));
    EXPECT_EQ(v.readLine(), "OFFLINE\n");
    EXPECT_TRUE(quiet.waitFor("refused 192.0.2.7:50000: no host waits for 999999999")) << quiet.log();
}
