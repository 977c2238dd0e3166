// IDs claimed by a machine key at the real morvask-relay, driven by raw TCP
// clients: who may park under a claimed ID, which proofs count, the state
// file across restarts and lapses, and the caps per source address.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/relay_claim_client.h"
#include "tests/support/relay_process.h"
#include "tests/support/tcp_client.h"
#include "tests/support/temp_dir.h"

using namespace morvask;
using namespace morvask::test;
using namespace std::chrono_literals;
using End = TcpClient::End;

namespace {

// The ID the helpers below use unless told otherwise; expectServes uses another one.
constexpr const char* kId = "123456789";

// Throws instead of returning null, so tests can dereference the result without a check of their
// own.
std::shared_ptr<const MachineKey> newKey() {
    auto k = MachineKey::generate();
    if (!k) throw std::runtime_error("no key");
    return k;
}

// A keyed host parked under id (the relay logged it).
std::unique_ptr<TcpClient> parkKeyed(RelayProcess& relay, const MachineKey& key, const std::string& id = kId) {
    // The log keeps the lines of earlier connections under the same ID. Counting them first and
    // waiting for one more ties the wait to this connection: with two already logged, it waits for
    // the third.
    const int before = relay.count("parked " + id);
    auto h = std::make_unique<TcpClient>(relay.port());
    // EXPECT and not ASSERT, because a gtest ASSERT cannot be used in a function that returns a
    // value. After a failure the caller still gets the connection.
    EXPECT_TRUE(claimId(*h, id, key));
    EXPECT_TRUE(relay.waitFor("parked " + id, before + 1)) << relay.log();
    return h;
}

// The counterpart of parkKeyed for a HOST line without a key: the relay sends no challenge, so one
// line is enough to park. It counts log lines in the same way.
std::unique_ptr<TcpClient> parkPlain(RelayProcess& relay, const std::string& id = kId) {
    const int before = relay.count("parked " + id);
    auto h = std::make_unique<TcpClient>(relay.port());
    EXPECT_TRUE(h->send("HOST " + id + "\n"));
    EXPECT_TRUE(relay.waitFor("parked " + id, before + 1)) << relay.log();
    return h;
}

// The one line a refused client gets, after which the relay closes.
std::string refusal(TcpClient& c) {
    // If no line comes, the placeholder matches none of the expected replies and appears in the
    // failure message.
    const std::string line = c.readLine().value_or("(no line)");
    EXPECT_EQ(c.waitEnd(3s), End::closed) << "closed after " << line;
    return line;
}

// A viewer of id pairs with the host h: each side sees the other's bytes.
// A keyed host is told the viewer's address on its pairing line, a plain
// one gets the plain "GO". The viewer comes from `from`.
void expectPairs(RelayProcess& relay, TcpClient& h, const std::string& id = kId, bool keyed = false,
                 const std::string& from = "127.0.0.1") {
    // A failed ASSERT in here leaves this helper but not the test that called it, which goes on
    // with its next step.
    TcpClient v(relay.port(), from);
    ASSERT_TRUE(v.send("VIEW " + id + "\n"));
    ASSERT_EQ(v.readLine(), "OK\n");
    // The host's line must be read before the payload, since both arrive on the same connection
    // and "ping" would otherwise be read as part of it.
    ASSERT_EQ(h.readLine(), keyed ? "GO " + from + "\n" : "GO\n");
    ASSERT_TRUE(v.send("ping"));
    EXPECT_EQ(h.read(4), "ping");
    ASSERT_TRUE(h.send("pong"));
    EXPECT_EQ(v.read(4), "pong");
}

// A fresh pairing of another, unclaimed ID still works with the plain line.
void expectServes(RelayProcess& relay) {
    // The ID differs from kId, so the result does not depend on what the test did to that one.
    auto h = parkPlain(relay, "987654321");
    expectPairs(relay, *h, "987654321");
}

}  // namespace

TEST(RelayClaims, KeyedHostParksOnlyOnceItHasSignedTheChallenge) {
    RelayProcess relay;
    const auto key = newKey();
    TcpClient h(relay.port());
    const std::string line = keyedHostLine(kId, key->publicKey());
    // "HOST " takes 5 bytes, the ID 9 and the space 1, which makes the 15 compared here.
    ASSERT_EQ(line.substr(0, 15), "HOST 123456789 ") << "bytes 5..13 still carry the ID";
    ASSERT_LE(line.size(), 129u);
    ASSERT_TRUE(h.send(line));
    std::string challengeLine;
    const auto ch = readChallenge(h, &challengeLine);
    ASSERT_TRUE(ch) << challengeLine;
    EXPECT_EQ(challengeLine.size(), 10u + 44u + 1u);

    // Not parked before the signature: a viewer finds nobody.
    TcpClient early(relay.port());
    // The host has its challenge but has not answered it yet, which is the moment this viewer has
    // to hit.
    ASSERT_TRUE(early.send(std::string("VIEW ") + kId + "\n"));
    EXPECT_EQ(early.readLine(), "OFFLINE\n");

    ASSERT_TRUE(h.send(signatureLine(key->proveClaim(*ch, kId))));
    ASSERT_TRUE(relay.waitFor("parked 123456789")) << relay.log();
    // The relay does not confirm a park on the socket, which is why these tests look for it in the
    // log.
    EXPECT_TRUE(h.quiet(100ms)) << "nothing after the signature until a viewer comes";
    EXPECT_EQ(relay.count("claimed 123456789"), 1) << relay.log();
    // The viewer comes from an address other than the default, so the GO line has to carry the
    // real one.
    expectPairs(relay, h, kId, true, "127.0.0.5");
}

TEST(RelayClaims, EveryConnectionIsChallengedAfresh) {
    RelayProcess relay;
    const auto key = newKey();
    TcpClient a(relay.port());
    ASSERT_TRUE(a.send(keyedHostLine(kId, key->publicKey())));
    const auto chA = readChallenge(a);
    // The first connection is still open with its challenge unanswered, so two challenges for the
    // same key and ID are pending at once.
    TcpClient b(relay.port());
    ASSERT_TRUE(b.send(keyedHostLine(kId, key->publicKey())));
    const auto chB = readChallenge(b);
    ASSERT_TRUE(chA && chB);
    EXPECT_NE(*chA, *chB);
    // A signature seen on one connection is worth nothing on another.
    ASSERT_TRUE(b.send(signatureLine(key->proveClaim(*chA, kId))));
    // Key and ID are right in this signature; the challenge alone is wrong, so the refusal shows
    // that the relay ties it to the connection.
    EXPECT_EQ(refusal(b), "ERR bad signature\n");
}

TEST(RelayClaims, WrongProofsGetOneErrLineAndClaimNothing) {
    RelayProcess relay;
    const auto key = newKey();
    const auto other = newKey();
    const std::string goodLine = keyedHostLine(kId, key->publicKey());
    struct Case {
        const char* what;
        std::string first;                                        // the HOST line
        std::function<std::string(const Challenge&)> second;     // null: none is sent
        // The whole reply with its newline, compared exactly.
        std::string reply;
    };
    // Signer and named key are set apart by calling sign on a claimMessage, since proveClaim takes
    // no key to name. The short key loses its first 4 base64 characters, which stand for 3 bytes:
    // 29 of 32 remain and still decode, so its length is what is wrong. Cases with nullptr must
    // fail on the HOST line itself, before any challenge.
    const std::vector<Case> cases = {
        {"signature over another challenge", goodLine,
         [&](const Challenge& c) {
             Challenge x = c;
             // Flipping one bit guarantees a different value, whatever the relay happened to send.
             x[0] ^= 1;
             return signatureLine(key->proveClaim(x, kId));
         },
         "ERR bad signature\n"},
        {"signature for another ID", goodLine,
         [&](const Challenge& c) { return signatureLine(key->proveClaim(c, "123456780")); }, "ERR bad signature\n"},
        {"signature by another key", goodLine,
         [&](const Challenge& c) { return signatureLine(other->sign(claimMessage(c, kId, key->publicKey()))); },
         "ERR bad signature\n"},
        {"signature naming another key", goodLine,
         [&](const Challenge& c) { return signatureLine(key->sign(claimMessage(c, kId, other->publicKey()))); },
         "ERR bad signature\n"},
        {"signature cut short", goodLine,
         [&](const Challenge& c) { return signatureLine(key->proveClaim(c, kId)).substr(0, 50) + "\n"; },
         "ERR bad signature\n"},
        {"another verb", goodLine, [](const Challenge&) { return std::string("GO\n"); }, "ERR bad signature\n"},
        {"over-long signature line", goodLine, [](const Challenge&) { return "SIG " + std::string(200, 'A') + "\n"; },
         "ERR line too long\n"},
        {"key not base64", "HOST 123456789 " + std::string(44, '*') + "\n", nullptr, "ERR bad key\n"},
        {"key too short", "HOST 123456789 " + base64(key->publicKey()).substr(4) + "\n", nullptr, "ERR bad key\n"},
        {"empty key", "HOST 123456789 \n", nullptr, "ERR bad key\n"},
        {"two spaces", "HOST 123456789  " + base64(key->publicKey()) + "\n", nullptr, "ERR bad key\n"},
        {"over-long HOST line", "HOST 123456789 " + std::string(150, 'A') + "\n", nullptr, "ERR line too long\n"},
        {"short ID with a key", "HOST 12345678 " + base64(key->publicKey()) + "\n", nullptr, "ERR bad id\n"},
    };
    // The cases share one relay, each on a connection of its own, so the count of claims
    // afterwards covers them together.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TcpClient h(relay.port());
        ASSERT_TRUE(h.send(c.first));
        // An empty std::function tests false; the refusal is then expected straight after the HOST
        // line.
        if (c.second) {
            const auto ch = readChallenge(h);
            ASSERT_TRUE(ch);
            ASSERT_TRUE(h.send(c.second(*ch)));
        }
        EXPECT_EQ(refusal(h), c.reply);
    }
    // Searched without an ID, so a claim made under any other ID would be found as well.
    EXPECT_EQ(relay.count("claimed"), 0) << relay.log();
    // The ID is still free for anybody's plain line, and others are served.
    auto plain = parkPlain(relay);
    expectPairs(relay, *plain);
    expectServes(relay);
}

TEST(RelayClaims, ClaimedIdRefusesOtherKeysAndPlainLinesAcrossARestart) {
    TempDir dir;
    const std::string state = dir.file("claims");
    const auto owner = newKey();
    const auto other = newKey();
    // Run against the relay that took the claim and again after the restart. The second time the
    // owner has not connected yet, so the refusals have to come from what was loaded from the
    // file.
    auto checkClaimed = [&](RelayProcess& relay) {
        TcpClient second(relay.port());
        ASSERT_TRUE(second.send(keyedHostLine(kId, other->publicKey())));
        EXPECT_EQ(refusal(second), "ERR id taken\n") << "no challenge for another key";
        TcpClient plain(relay.port());
        ASSERT_TRUE(plain.send(std::string("HOST ") + kId + "\n"));
        EXPECT_EQ(refusal(plain), "ERR id taken\n");
        // The owner still gets in after the two refusals, so a failed attempt by others does not
        // cost it the ID.
        auto h = parkKeyed(relay, *owner);
        expectPairs(relay, *h, kId, true);
        expectServes(relay);
    };
    {
        RelayProcess relay({"--state", state});
        auto h = parkKeyed(relay, *owner);
        expectPairs(relay, *h, kId, true);
        checkClaimed(relay);
        // The relay must have exited before the file is read and before the next one opens it.
        ASSERT_EQ(relay.stop(), 0);
    }
    const std::string saved = readWholeFile(state);
    // The trailing space marks the end of the key field; the last use behind it depends on the
    // clock and is not compared.
    EXPECT_NE(saved.find(std::string(kId) + " " + base64(owner->publicKey()) + " "), std::string::npos) << saved;
    struct stat st{};
    ASSERT_EQ(::stat(state.c_str(), &st), 0);
    // Read and write for the owner and nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(state + ".tmp"));
    {
        RelayProcess relay({"--state", state});
        // One claim, although other hosts had connected: the refused key and the plain hosts left
        // nothing in the file.
        EXPECT_EQ(relay.count("loaded 1 ID claims"), 1) << relay.log();
        checkClaimed(relay);
    }
    {
        // Killed, not stopped: the claim was on disk within a second of
        // being made, not only at a clean stop.
        const std::string fresh = dir.file("fresh");
        // A file of its own, so that nothing saved earlier can pass for this claim.
        RelayProcess relay({"--state", fresh});
        auto h = parkKeyed(relay, *owner, "555555555");
        const auto end = std::chrono::steady_clock::now() + 5s;
        // Ends when the ID appears or after 5 s. It does not fail by itself; the check after the
        // kill decides.
        while (readWholeFile(fresh).find("555555555") == std::string::npos && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(20ms);
        // Killed before the final read, so a save at a clean stop cannot be what put the claim
        // there.
        relay.kill();
        EXPECT_NE(readWholeFile(fresh).find("555555555 " + base64(owner->publicKey())), std::string::npos);
    }
}

TEST(RelayClaims, PlainHostsParkedBeforeTheClaimAreDroppedAndTheOwnerIsPaired) {
    RelayProcess relay;
    std::vector<std::unique_ptr<TcpClient>> squatters;
    // parkPlain returns once its host is logged, so all five are parked before the owner claims
    // the ID.
    for (int i = 0; i < 5; ++i) squatters.push_back(parkPlain(relay));
    const auto owner = newKey();
    auto h = parkKeyed(relay, *owner);
    // These connections were accepted earlier and are told now: the claim makes the relay send
    // them the refusal and close them.
    for (auto& s : squatters) EXPECT_EQ(refusal(*s), "ERR id taken\n");
    expectPairs(relay, *h, kId, true);
}

TEST(RelayClaims, OwnersNewestConnectionTakesThePlaceOfItsOldest) {
    // With room for two, the third connection must push one out instead of being refused.
    RelayProcess relay({"--max-parked", "2"});
    const auto owner = newKey();
    auto first = parkKeyed(relay, *owner);
    auto second = parkKeyed(relay, *owner);
    auto third = parkKeyed(relay, *owner);
    EXPECT_EQ(first->waitEnd(3s), End::closed);
    // The order matters: the viewer is expected to get the connection that has waited longest, so
    // the second is tried before the third.
    expectPairs(relay, *second, kId, true);
    expectPairs(relay, *third, kId, true);
}

TEST(RelayClaims, AClaimLapsesAfterNinetyDaysUnused) {
    TempDir dir;
    const std::string state = dir.file("claims");
    const auto key = newKey();
    const long long now = static_cast<long long>(std::time(nullptr));
    const long long day = 24 * 3600;
    {
        std::ofstream out(state);
        // Same key on both lines, and ages one day to either side of the limit of 90 days, so age
        // alone separates them.
        out << "# written by the test\n"
            << "111111111 " << base64(key->publicKey()) << " " << now - 91 * day << "\n"
            << "222222222 " << base64(key->publicKey()) << " " << now - 89 * day << "\n";
    }
    RelayProcess relay({"--state", state});
    // The lapsed claim is dropped while loading and is not counted.
    EXPECT_EQ(relay.count("loaded 1 ID claims"), 1) << relay.log();
    // A lapsed ID is open to a plain host again, while the other still refuses one.
    auto free = parkPlain(relay, "111111111");
    TcpClient held(relay.port());
    ASSERT_TRUE(held.send("HOST 222222222\n"));
    EXPECT_EQ(refusal(held), "ERR id taken\n");
    // Stopping the relay lets the saved file be checked. The plain host parked under 111111111
    // must not have brought that ID back into it.
    ASSERT_EQ(relay.stop(), 0);
    const std::string saved = readWholeFile(state);
    EXPECT_EQ(saved.find("111111111"), std::string::npos) << saved;
    EXPECT_NE(saved.find("222222222"), std::string::npos) << saved;
}

TEST(RelayClaims, AStateFileThatCannotBeReadOrWrittenStopsTheRelay) {
    TempDir dir;
    const std::string state = dir.file("claims");
    {
        std::ofstream out(state);
        // The ID and the last use have the right form, which leaves the key as the fault.
        out << "123456789 not-a-key 1\n";
    }
    const std::string log = dir.file("log");
    const pid_t pid = spawnLogged({relayBinary(), "--listen", "127.0.0.1:0", "--state", state}, log);
    EXPECT_EQ(waitExit(pid, 10s), 1);
    EXPECT_NE(readWholeFile(log).find("cannot read the state file"), std::string::npos) << readWholeFile(log);

    // A state file that cannot be written either.
    const pid_t second = spawnLogged({relayBinary(), "--listen", "127.0.0.1:0", "--state", dir.file("missing/claims")}, log);
    // The directory "missing" is never created, so the path cannot be written. The relay must find
    // this out at start and not when the first claim comes in.
    EXPECT_EQ(waitExit(second, 10s), 1);
    // The log path is the same as for the first run, but the text looked for differs, so that
    // run's message cannot satisfy this check.
    EXPECT_NE(readWholeFile(log).find("cannot write the state file"), std::string::npos) << readWholeFile(log);
}

namespace {

// A connection through the trusted proxy (this test) for the client at ip.
std::unique_ptr<TcpClient> from(RelayProcess& relay, const std::string& ip, const std::string& line) {
    auto c = std::make_unique<TcpClient>(relay.port());
    // A colon occurs in IPv6 addresses and not in IPv4 ones, and the header needs the family name
    // and a destination of the same family.
    const bool v6 = ip.find(':') != std::string::npos;
    const std::string header = std::string("PROXY ") + (v6 ? "TCP6 " : "TCP4 ") + ip + (v6 ? " 2001:db8::ffff" : " 198.51.100.1") +
                               " 40000 7771\r\n";
    // The header must come first on the connection. With an empty line nothing else is sent, which
    // leaves an idle connection.
    EXPECT_TRUE(c->send(header + line));
    return c;
}

}  // namespace

TEST(RelayClaims, OneSourceCannotTakeAnIdsPlacesNorAHostsSlotsNorTheDescriptors) {
    // The limit of 10 connections is well above the other two, so the four hosts and three viewers
    // below meet the limit meant for them and not this one.
    RelayProcess relay({"--proxy-from", "127.0.0.1", "--max-per-source", "10", "--max-parked-per-source", "3",
                        "--max-viewers-per-source", "2"});
    // Plain hosts of one ID from one source: three, then a refusal; another
    // source still parks.
    std::vector<std::unique_ptr<TcpClient>> keep;
    for (int i = 0; i < 3; ++i) {
        keep.push_back(from(relay, "192.0.2.1", "HOST 111111111\n"));
        ASSERT_TRUE(relay.waitFor("parked 111111111", i + 1)) << relay.log();
    }
    auto fourth = from(relay, "192.0.2.1", "HOST 111111111\n");
    EXPECT_EQ(refusal(*fourth), "ERR too many parked\n");
    // Makes four parked hosts. Two viewers use up two of them, so the third viewer is refused
    // while hosts are still free, and the one from elsewhere can be served.
    keep.push_back(from(relay, "192.0.2.2", "HOST 111111111\n"));
    ASSERT_TRUE(relay.waitFor("parked 111111111", 4)) << relay.log();

    // Viewers of one ID from one source: two at once, then a refusal; a
    // viewer from elsewhere still reaches a host.
    for (int i = 0; i < 2; ++i) {
        // Kept open, because the limit is on viewers connected at the same time.
        keep.push_back(from(relay, "203.0.113.9", "VIEW 111111111\n"));
        EXPECT_EQ(keep.back()->readLine(), "OK\n");
    }
    auto third = from(relay, "203.0.113.9", "VIEW 111111111\n");
    EXPECT_EQ(refusal(*third), "ERR too many viewers\n");
    auto elsewhere = from(relay, "203.0.113.10", "VIEW 111111111\n");
    EXPECT_EQ(elsewhere->readLine(), "OK\n");

    // Connections from one source: IPv6 addresses of one /64 are one source.
    struct Case {
        const char* ip;
        bool refused;
    };
    std::vector<std::unique_ptr<TcpClient>> idle;
    // Ten addresses that share the first four groups, 2001:db8:0:7, and so count as one source:
    // exactly the limit.
    for (int i = 0; i < 10; ++i) idle.push_back(from(relay, "2001:db8:0:7::" + std::to_string(i + 1), ""));
    // Silence on the tenth shows that it was let in; a refusal would have arrived as a line.
    ASSERT_TRUE(idle.back()->quiet(200ms));
    // The first two lie in the full /64, one at its very end. The third is in the next /64 and the
    // last is IPv4, so both are other sources.
    const std::vector<Case> cases = {
        {"2001:db8:0:7::99", true},
        {"2001:db8:0:7:ffff:ffff:ffff:ffff", true},
        {"2001:db8:0:8::1", false},
        {"192.0.2.77", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ip);
        auto x = from(relay, c.ip, "VIEW 999999999\n");
        // Nobody parks under 999999999, so OFFLINE means that the relay read the request and
        // answered it.
        EXPECT_EQ(x->readLine(), c.refused ? "ERR too many connections\n" : "OFFLINE\n");
    }
    // Once some close, the source is served again.
    idle.pop_back();
    // Two closed leaves eight of ten, so there is room for the probe below.
    idle.pop_back();
    bool served = false;
    // The relay notices the closed connections in its own time, so early attempts may still be
    // refused. Fifty tries with 20 ms between them give it about a second.
    for (int attempt = 0; attempt < 50 && !served; ++attempt) {
        auto x = from(relay, "2001:db8:0:7::99", "VIEW 999999999\n");
        // readLine returns an optional; if no line came, it compares unequal and the loop tries
        // again.
        served = x->readLine() == "OFFLINE\n";
        if (!served) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(served);
}
