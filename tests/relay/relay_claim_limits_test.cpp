// What one address can claim at the real morvask-relay, the bound on the
// whole table, and a state file that is damaged or hostile.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/relay_claim_client.h"
#include "tests/support/relay_process.h"
#include "tests/support/tcp_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

using namespace morvask;
using namespace morvask::test;
using namespace std::chrono_literals;
using End = TcpClient::End;

namespace {

// Claims `id` with `key` from `source`: the parked connection, or null with
// the relay's refusal in *line.
std::unique_ptr<TcpClient> tryClaim(int port, const std::string& source, const std::string& id, const MachineKey& key,
                                    std::string* line) {
    // Connects, sends the keyed HOST line, reads the challenge and answers with a signature over
    // it and the ID. A non-null result means that the signature went out, not that the relay took
    // it, so callers that depend on the claim wait for "claimed" in the log. When a send fails
    // before the challenge is read, *line keeps what the caller put there.
    auto c = std::make_unique<TcpClient>(port, source);
    if (!c->send(keyedHostLine(id, key.publicKey()))) return nullptr;
    const auto ch = readChallenge(*c, line);
    if (!ch) return nullptr;
    if (!c->send(signatureLine(key.proveClaim(*ch, id)))) return nullptr;
    return c;
}

// The claim lines of a state file (comments left out).
std::vector<std::string> claimLines(const std::string& path) {
    std::istringstream in(readWholeFile(path));
    std::vector<std::string> out;
    // getline drops the newline and still yields a last line that has none, so a half-written last
    // line would be counted too.
    for (std::string l; std::getline(in, l);)
        if (!l.empty() && l[0] != '#') out.push_back(l);
    return out;
}

}  // namespace

TEST(RelayClaimLimits, OneAddressClaimsAHundredFreshIdsAndIsRefusedTheRestWithNothingStored) {
    TempDir dir;
    const std::string state = dir.file("claims");
    RelayProcess relay({"--state", state}, false);
    const auto key = MachineKey::generate();
    // Accepted connections are kept here, so they stay open while the later IDs are tried.
    std::vector<std::unique_ptr<TcpClient>> parked;
    int refused = 0;
    std::string otherLine;
    // The IDs run from 700000000 to 700001999, nine digits each and no two alike, so no attempt
    // comes back to an ID already claimed.
    for (int i = 0; i < 2000; ++i) {
        std::string line;
        // A refusal shows here if it comes in place of the challenge, because tryClaim reads
        // nothing more after signing.
        auto c = tryClaim(relay.port(), "127.0.0.2", std::to_string(700000000 + i), *key, &line);
        if (c) {
            parked.push_back(std::move(c));
        } else if (line == "ERR claim refused\n") {
            ++refused;
        } else {
            // An unexpected reply is kept for the failure message. An empty one, as after a failed
            // send, would not show in it, but it is counted on neither side and so breaks the sum
            // of 2000 below.
            otherLine = line;
        }
    }
    EXPECT_EQ(otherLine, "");
    // Together the two bounds ask for exactly 100; they are apart so that a failure tells too many
    // from too few.
    EXPECT_LE(parked.size(), 100u);
    EXPECT_GE(parked.size(), 100u) << "a hundred at once";
    EXPECT_EQ(refused + static_cast<int>(parked.size()), 2000);

    // Exactly the accepted ones reach the state file.
    ASSERT_TRUE(waitUntil([&] { return claimLines(state).size() == parked.size(); }, 10s)) << claimLines(state).size();
    // The count could match while another claim was still on its way to the file, so the file is
    // read again after a pause.
    std::this_thread::sleep_for(1500ms);  // and nothing more comes
    const auto lines = claimLines(state);
    ASSERT_EQ(lines.size(), parked.size());
    // The first nine characters are the ID. With 100 parked the limit is 700000100, so the stored
    // IDs must be among the first hundred tried.
    for (const auto& l : lines) EXPECT_LT(std::stoi(l.substr(0, 9)), 700000000 + static_cast<int>(parked.size())) << l;

    // The refusals are summed in the log, not written one by one.
    const std::string log = relay.log();
    EXPECT_NE(log.find("claim refused"), std::string::npos) << log;
    // About 1900 refusals must leave fewer than 50 lines naming the address.
    EXPECT_LT(relay.count("refused 127.0.0.2"), 50) << log;

    // A host and a viewer from other addresses pair at once.
    std::string line;
    auto host = tryClaim(relay.port(), "127.0.0.3", "123456789", *MachineKey::generate(), &line);
    ASSERT_TRUE(host) << line;
    // tryClaim returns before the relay has handled the signature; a viewer sent at once could
    // still find nobody parked.
    ASSERT_TRUE(relay.waitFor("claimed 123456789")) << relay.log();
    TcpClient viewer(relay.port(), "127.0.0.4");
    ASSERT_TRUE(viewer.send("VIEW 123456789\n"));
    EXPECT_EQ(viewer.readLine(), "OK\n");
    EXPECT_EQ(host->readLine(), "GO 127.0.0.4\n");
}

TEST(RelayClaimLimits, TheWholeTableIsBoundedAndOwnersStillPark) {
    RelayProcess relay({"--max-claims", "3"});
    const auto key = MachineKey::generate();
    std::vector<std::unique_ptr<TcpClient>> parked;
    for (int i = 0; i < 3; ++i) {
        std::string line;
        parked.push_back(tryClaim(relay.port(), "127.0.0." + std::to_string(10 + i), std::to_string(111111111 * (i + 1)),
                                  *key, &line));
        ASSERT_TRUE(parked.back()) << line;
        // Each claim must be in the table before the next step, or the fourth could be judged
        // while there was still room.
        ASSERT_TRUE(relay.waitFor("claimed " + std::to_string(111111111 * (i + 1)))) << relay.log();
    }
    std::string line;
    EXPECT_FALSE(tryClaim(relay.port(), "127.0.0.20", "444444444", *MachineKey::generate(), &line));
    EXPECT_EQ(line, "ERR claim refused\n");
    // An owner parking again under its own claim is no new claim.
    auto again = tryClaim(relay.port(), "127.0.0.20", "111111111", *key, &line);
    ASSERT_TRUE(again) << line;
    // The first connection under this ID accounts for one such line, so the second line belongs to
    // this one.
    EXPECT_TRUE(relay.waitFor("parked 111111111", 2)) << relay.log();
    // A plain host of an unclaimed ID still parks.
    TcpClient plain(relay.port(), "127.0.0.21");
    ASSERT_TRUE(plain.send("HOST 555555555\n"));
    EXPECT_TRUE(relay.waitFor("parked 555555555")) << relay.log();
}

TEST(RelayClaimLimits, ADamagedStateFileStopsTheRelayAtStartAndSaysWhere) {
    const auto key = MachineKey::generate();
    const std::string good = base64(key->publicKey());
    // Taken once, so that the times in the file and those in the expected messages agree to the
    // second.
    const long long now = static_cast<long long>(std::time(nullptr));
    // The identity point: of small order, so "signatures" by it prove nothing.
    PublicKey smallOrder{};
    // The key still has its full 32 bytes, so the complaint expected is about the point and not
    // about the length.
    smallOrder[0] = 1;
    struct Case {
        const char* what;
        std::string line;  // the second line, after a good one
        // What the relay must print after the path of the state file.
        std::string problem;
    };
    // Each line has one fault, so the message shows which check caught it. The length limit holds
    // for comments too: "# " and 200 letters make 202 bytes, over the 160. A repeated ID is an
    // error even with the same key.
    const std::vector<Case> cases = {
        {"a small-order key", "222222222 " + base64(smallOrder) + " " + std::to_string(now),
         "line 2 has a key that cannot prove anything (a point of small order)"},
        {"a last use in the future", "222222222 " + good + " " + std::to_string(now + 10 * 24 * 3600),
         "line 2 has a last use in the future (" + std::to_string(now + 10 * 24 * 3600) + ")"},
        {"a last use before 1970", "222222222 " + good + " -5", "line 2 has a last use before 1970 (-5)"},
        {"a line too long", "# " + std::string(200, 'x'), "line 2 is longer than 160 bytes"},
        {"an endless line", std::string(1 << 20, '1'), "line 2 is longer than 160 bytes"},
        {"an ID claimed twice", "111111111 " + good + " " + std::to_string(now), "line 2 claims 111111111 a second time"},
        {"a last use that is no number", "222222222 " + good + " 12x", "line 2 has no last use in whole seconds"},
        {"a short ID", "22222222 " + good + " " + std::to_string(now), "line 2 has no nine-digit ID"},
        {"a short key", "222222222 AAAA " + std::to_string(now), "line 2 has no key of 32 bytes in base64"},
        {"a fourth field", "222222222 " + good + " " + std::to_string(now) + " x",
         "line 2 is not three fields (ID, key, last use)"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string state = dir.file("claims");
        {
            // The inner block closes the stream, so the file is complete before the relay starts.
            // Opening it truncates what the previous case wrote.
            std::ofstream out(state);
            out << "111111111 " << good << " " << now << "\n" << c.line << "\n";
        }
        const std::string log = dir.file("log");
        // Started directly, since this process is expected to exit and its exit code is what
        // counts. Port 0 lets the system choose a free port.
        const pid_t pid = spawnLogged({relayBinary(), "--listen", "127.0.0.1:0", "--state", state}, log);
        EXPECT_EQ(waitExit(pid, 10s), 1);
        EXPECT_NE(readWholeFile(log).find("error: cannot read the state file " + state + ": " + c.problem),
                  std::string::npos)
            << readWholeFile(log);
        EXPECT_EQ(readWholeFile(log).find("listening on"), std::string::npos) << "it did not start";
    }
}
