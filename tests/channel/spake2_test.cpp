// Our SPAKE2 against the python-spake2 library, which nobody here wrote:
// the M and N points, both roles' messages for the same ephemeral scalars,
// agreement on the key with the right password and disagreement with a
// wrong one, and the same messages refused on both sides.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include "channel/spake2.h"
#include "tests/support/hex.h"

using namespace morvask;
using namespace morvask::test;

namespace {

using Side = Spake2::Side;

// One exchange as python plays it. The identities keep their A and B places whichever side python
// takes, and inbound is the message it must finish with.
struct PyCase {
    Side side;  // the library's side
    Bytes password, idA, idB;
    Spake2::Scalar scalar;
    Bytes inbound;
};
// key stays empty when the script's answer has no key field, which is how a refused message shows
// up.
struct PyResult {
    Bytes message;
    std::optional<Bytes> key;
    std::string error;
};
// Results are matched to cases by index, so they have to come back in the order the cases were
// sent.
struct PyRun {
    Bytes M, N;
    std::vector<PyResult> results;
};

QString qhex(const Bytes& b) { return QString::fromStdString(hex(b)); }
Bytes bhex(const QJsonValue& v) { return unhex(v.toString().toStdString()); }

// One run of the library over all cases; fails the test when it cannot run.
PyRun python(const std::vector<PyCase>& cases) {
    QJsonArray in;
    for (const auto& c : cases) {
        QJsonObject o;
        o["side"] = c.side == Side::A ? "A" : "B";
        o["password"] = qhex(c.password);
        o["idA"] = qhex(c.idA);
        o["idB"] = qhex(c.idB);
        o["scalar"] = qhex(Bytes(c.scalar.begin(), c.scalar.end()));
        o["inbound"] = qhex(c.inbound);
        in.append(o);
    }
    QProcess p;
    p.start(MORVASK_PYTHON3, {MORVASK_TEST_SOURCE "/spake2_python.py"});
    EXPECT_TRUE(p.waitForStarted(10000));
    p.write(QJsonDocument(in).toJson());
    // Signals end of input; a script that reads its stdin to the end would otherwise block until
    // the timeout below.
    p.closeWriteChannel();
    EXPECT_TRUE(p.waitForFinished(120000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    const QJsonObject out = QJsonDocument::fromJson(p.readAllStandardOutput()).object();
    PyRun run{bhex(out["M"]), bhex(out["N"]), {}};
    for (const auto& v : out["results"].toArray()) {
        const QJsonObject r = v.toObject();
        PyResult res{bhex(r["message"]), std::nullopt, r["error"].toString().toStdString()};
        if (r.contains("key")) res.key = bhex(r["key"]);
        run.results.push_back(std::move(res));
    }
    // The checks here are EXPECT because a fatal ASSERT needs a function returning void. A failed
    // run therefore still returns, and callers ASSERT the count again before indexing results.
    EXPECT_EQ(run.results.size(), cases.size());
    return run;
}

// A fixed scalar per seed, so messages are reproducible. Bytes wrap modulo 256: seed 1 starts 32,
// 39, 46. The scalar is little-endian, so the top byte 0x0f keeps it under 2^252, just below the
// order.
Spake2::Scalar scalar(std::uint8_t seed) {
    Spake2::Scalar s{};
    for (std::size_t i = 0; i < 31; ++i) s[i] = static_cast<std::uint8_t>(seed * 31 + i * 7 + 1);
    s[31] = 0x0f;  // below the group order
    return s;
}

Side other(Side s) { return s == Side::A ? Side::B : Side::A; }

}  // namespace

// Our messages are made first because python needs them as inbound, then one process run answers
// the whole table. Each row is checked twice: our object finishes python's message, and a mirror
// object built from python's inputs finishes ours.
TEST(Spake2, AgreesWithPythonSpake2BothRolesRightAndWrongPasswords) {
    const Bytes pw = unhex("3d1c6b0a24f18e2b9c3f5a7d10e4c8b2");
    const Bytes wrong = unhex("3d1c6b0a24f18e2b9c3f5a7d10e4c8b3");  // one bit off
    const Bytes idA = toBytes("Morvask viewer"), idB = toBytes("Morvask host");
    struct Case {
        Side ours;
        Bytes ourPw, theirPw, idA, idB;
        bool agree;
    };
    const Case table[] = {
        {Side::A, pw, pw, idA, idB, true},
        {Side::B, pw, pw, idA, idB, true},
        {Side::A, pw, wrong, idA, idB, false},
        {Side::B, pw, wrong, idA, idB, false},
        {Side::A, {}, {}, {}, {}, true},  // empty password and identities
        {Side::B, Bytes(64, 0xa5), Bytes(64, 0xa5), toBytes("x"), toBytes("ğüş"), true},
        // The identities enter the key: the same password with other ids.
        {Side::A, pw, pw, idA, idB, true},
    };
    std::vector<PyCase> cases;
    std::vector<std::unique_ptr<Spake2>> ours;
    for (std::size_t i = 0; i < std::size(table); ++i) {
        const auto& c = table[i];
        ours.push_back(std::make_unique<Spake2>(c.ours, c.ourPw, c.idA, c.idB, scalar(std::uint8_t(i))));
        cases.push_back({other(c.ours), c.theirPw, c.idA, c.idB, scalar(std::uint8_t(100 + i)), ours.back()->message()});
    }
    // The last case: python's identities differ from ours.
    cases.back().idB = toBytes("Morvask hos7");
    const PyRun run = python(cases);
    ASSERT_EQ(run.results.size(), cases.size());

    EXPECT_EQ(run.M, Bytes(Spake2::pointM().begin(), Spake2::pointM().end()));
    EXPECT_EQ(run.N, Bytes(Spake2::pointN().begin(), Spake2::pointN().end()));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = table[i];
        const auto& r = run.results[i];
        SCOPED_TRACE(i);
        // A key is required even in the wrong-password rows: SPAKE2 has no confirmation step of
        // its own, so a mismatch shows as differing keys, not as a refusal.
        ASSERT_TRUE(r.key.has_value()) << r.error;
        // Known answer: our message for the library's side and scalar is
        // byte for byte the library's.
        const Spake2 mirror(cases[i].side, cases[i].password, cases[i].idA, cases[i].idB, cases[i].scalar);
        EXPECT_EQ(hex(mirror.message()), hex(r.message));
        const auto key = ours[i]->finish(r.message);
        ASSERT_TRUE(key.has_value());
        EXPECT_EQ(key->size(), Spake2::kKeyLen);
        // False just for the last row, whose idB was changed after it was copied from the table:
        // agree is true there, yet the keys must differ.
        const bool sameIds = cases[i].idB == c.idB;
        EXPECT_EQ(*key == *r.key, c.agree && sameIds);
        // And the mirror reaches the library's key from our message.
        const auto mirrored = mirror.finish(ours[i]->message());
        ASSERT_TRUE(mirrored.has_value());
        EXPECT_EQ(*mirrored, *r.key);
    }
}

TEST(Spake2, RefusesTheMessagesThePythonLibraryRefuses) {
    const Bytes pw = toBytes("parola");
    const Spake2 ours(Side::A, pw, {}, {}, scalar(1));
    // Drops the leading side letter and keeps the 32-byte point; msg puts a chosen letter back,
    // giving 33 bytes.
    const Bytes point = Bytes(ours.message().begin() + 1, ours.message().end());
    auto msg = [](char side, const Bytes& p) {
        Bytes m{static_cast<std::uint8_t>(side)};
        m.insert(m.end(), p.begin(), p.end());
        return m;
    };
    const Spake2 peer(Side::B, pw, {}, {}, scalar(2));
    const Bytes good = Bytes(peer.message().begin() + 1, peer.message().end());
    struct Case {
        const char* what;
        Bytes inbound;
    };
    // The first two rows carry a valid point under a wrong letter; the reflected row has the right
    // letter with our own point. The rest pair the right letter with a bad point.
    const Case cases[] = {
        {"our own side", msg('A', good)},
        {"symmetric side", msg('S', good)},
        {"reflected", msg('B', point)},
        {"identity", msg('B', unhex("01" + std::string(62, '0')))},
        {"order two", msg('B', unhex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"))},
        {"mixed order", msg('B', unhex("9599999999999999999999999999999999999999999999999999999999999999"))},
        {"not on the curve", msg('B', unhex("02" + std::string(62, '0')))},
        {"outside the subgroup", msg('B', unhex("03" + std::string(62, '0')))},
    };
    std::vector<PyCase> py;
    // Same side, password and scalar as ours, so the reflected point is python's own as well.
    for (const auto& c : cases) py.push_back({Side::A, pw, {}, {}, scalar(1), c.inbound});
    const PyRun run = python(py);
    ASSERT_EQ(run.results.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_FALSE(run.results[i].key.has_value()) << cases[i].what;
        EXPECT_FALSE(ours.finish(cases[i].inbound).has_value()) << cases[i].what;
        // wellFormed is static and cannot know which message we sent, so the reflected row is
        // exempt; the others must fail it.
        EXPECT_FALSE(Spake2::wellFormed(cases[i].inbound, Side::B) && cases[i].inbound != msg('B', point))
            << cases[i].what;
    }
    // Lengths the library never produces.
    for (std::size_t n : {0u, 1u, 32u, 34u}) EXPECT_FALSE(ours.finish(Bytes(n, 0x42)).has_value()) << n;
    // Shows the refusals above come from the inputs: the same object still accepts a genuine
    // message after them.
    EXPECT_TRUE(ours.finish(peer.message()).has_value());
}

// Without a scalar argument each object picks its own. a1 and a2 share a password and finish the
// same message from b, so the difference in their keys comes from their scalars alone.
TEST(Spake2, FreshEphemeralsGiveFreshMessagesAndKeys) {
    const Bytes pw = toBytes("123456");
    const Spake2 a1(Side::A, pw, {}, {}), a2(Side::A, pw, {}, {});
    const Spake2 b(Side::B, pw, {}, {});
    EXPECT_NE(a1.message(), a2.message());
    EXPECT_NE(*a1.finish(b.message()), *a2.finish(b.message()));
    EXPECT_EQ(*a1.finish(b.message()), *b.finish(a1.message()));
}
