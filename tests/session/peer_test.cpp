// Peer core and file transfer across a real loopback session.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <set>

#include "core/byte_codec.h"
#include "core/msg.h"
#include "session/serial_queue.h"
#include "tests/session/rig.h"
#include "tests/support/hex.h"
#include "tests/support/tcp_table.h"
#include "tests/support/wait_until.h"

using namespace morvask;
using namespace morvask::test;
namespace fs = std::filesystem;

namespace {

auto* const env = ::testing::AddGlobalTestEnvironment(new QtEnv(false));

std::shared_ptr<UiDispatch> ui() {
    static auto d = makeQtDispatch();
    return d;
}

// What the handler of the Peer under test saw, from its receive thread.
struct Seen {
    std::mutex m;
    std::vector<std::pair<std::uint8_t, Bytes>> msgs;
    void install(Peer& p) {
        p.handler = [this](std::uint8_t t, const Bytes& b) {
            std::lock_guard g(m);
            msgs.emplace_back(t, b);
        };
    }
    bool got(std::uint8_t type) {
        std::lock_guard g(m);
        for (auto& [t, b] : msgs)
            if (t == type) return true;
        return false;
    }
};

// Sends a marker through the raw end and waits until the Peer's handler has
// it: everything sent before it has then been dispatched.
void sync(Session& s, Seen& seen, std::uint8_t marker = 200) {
    s.b.ch->send(marker, Bytes{});
    ASSERT_TRUE(pumpUntil([&] { return seen.got(marker); }));
}

std::set<fs::path> listing(const fs::path& dir) {
    std::set<fs::path> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename());
    return out;
}

fs::path scratch(const std::string& name) {
    fs::path d = fs::path(testHome()) / "scratch" / name;
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

}  // namespace

TEST(Peer, PostSendsInPostingOrderAndNothingOnceEnded) {
    Session s(ui(), nullptr);
    for (std::uint8_t i = 0; i < 50; ++i) s.a.peer->post(Msg::key, Bytes{i});
    for (std::uint8_t i = 0; i < 50; ++i) {
        const auto r = s.next();
        ASSERT_EQ(r.type, Msg::key);
        ASSERT_EQ(r.payload, Bytes{i});
    }
    s.a.peer->alive = false;
    s.a.peer->post(Msg::key, Bytes{99});
    s.a.ch->send(Msg::ping + 1, Bytes{});  // a direct send passes the queue by
    EXPECT_EQ(s.next().type, Msg::ping + 1);
}

TEST(Peer, FailedPostClearsAlive) {
    Session s(ui(), nullptr, false, nullptr, /*startA=*/false);
    auto peer = std::make_shared<Peer>(s.a.ch, ui(), nullptr, s.threads, s.clipSets);
    s.p.a->close();
    peer->post(Msg::quality, Bytes{55});
    EXPECT_TRUE(pumpUntil([&] { return !peer->alive; }));
}

TEST(Peer, CloseSendsByeOnceAndClosesTheSocket) {
    // Called twice in a row: exactly one bye, then the connection ends.
    {
        Session s(ui(), nullptr);
        s.a.peer->close();
        s.a.peer->close();
        EXPECT_EQ(s.b.ch->receive().type, Msg::bye);
        EXPECT_EQ(faultOf([&] { s.b.ch->receive(); }), ConnectionFault::closed);
        s.a.loop.join();  // the loop woke up and ended
        EXPECT_FALSE(s.a.peer->alive);
    }
    // From several threads at once: exactly one bye, never cut off by a
    // later caller closing the socket under it.
    for (int round = 0; round < 20; ++round) {
        Session s(ui(), nullptr);
        std::vector<std::thread> closers;
        for (int i = 0; i < 4; ++i) closers.emplace_back([&] { s.a.peer->close(); });
        for (auto& t : closers) t.join();
        int byes = 0;
        try {
            for (;;) byes += s.b.ch->receive().type == Msg::bye;
        } catch (const ConnectionError& e) {
            EXPECT_EQ(e.fault(), ConnectionFault::closed);
        }
        EXPECT_EQ(byes, 1) << "round " << round;
        s.a.loop.join();
    }
}

// close() wakes a sender blocked writing to a peer that does not read.
TEST(Peer, CloseWakesABlockedSender) {
    Session s(ui(), nullptr);
    auto sender = std::async(std::launch::async, [&] {
        return faultOf([&] {
            for (;;) s.a.ch->send(Msg::frame, Bytes(1 << 20, 0));
        });
    });
    // The other end reads nothing: once its buffer is full, bytes wait in
    // the sender's and the sender blocks.
    const int aPort = localPortOf(s.p.a->holdDescriptor());
    s.p.a->releaseDescriptor();
    const int bPort = localPortOf(s.p.b->holdDescriptor());
    s.p.b->releaseDescriptor();
    EXPECT_TRUE(morvask::test::waitUntil(
        [&] {
            const auto sender = morvask::test::tcpEntry(aPort, bPort);
            const auto receiver = morvask::test::tcpEntry(bPort, aPort);
            return sender && receiver && sender->sendQueue > 0 && receiver->receiveQueue > 0;
        },
        std::chrono::seconds(10)))
        << "the socket buffers did not fill";
    s.a.peer->close();
    EXPECT_EQ(sender.get(), ConnectionFault::closed);
}

TEST(Peer, RoutingAndAllowIncoming) {
    Session s(ui(), nullptr, false, nullptr, false);
    Seen seen;
    std::atomic<int> asked{0};
    s.a.peer = std::make_shared<Peer>(s.a.ch, ui(), nullptr, s.threads, s.clipSets);
    seen.install(*s.a.peer);
    s.a.peer->allowIncoming = [&] {
        ++asked;
        return false;
    };
    s.a.loop = std::thread([p = s.a.peer] { p->loop(); });

    const fs::path folder = Peer::receiveFolder();
    const auto before = listing(folder);
    s.b.ch->send(Msg::fileBegin, ByteWriter().string("engel.txt").i64(3).data);
    s.b.ch->send(Msg::fileChunk, toBytes("abc"));
    s.b.ch->send(Msg::fileEnd, Bytes{});
    s.b.ch->send(Msg::clip, toBytes("metin"));
    s.b.ch->send(Msg::clipFilesBegin, ByteWriter().i32(1).string("p.txt").i64(1).data);
    s.b.ch->send(Msg::clipFilesChunk, Bytes{1});
    s.b.ch->send(Msg::clipFilesEnd, Bytes{});
    // Everything else goes to the handler, view-only or not.
    for (std::uint8_t t : {Msg::frame, Msg::mouse, Msg::key, Msg::quality, Msg::requestFull, Msg::resolution, Msg::ping,
                           std::uint8_t(0), std::uint8_t(19)})
        s.b.ch->send(t, Bytes{t});
    sync(s, seen);
    EXPECT_EQ(asked, 7);
    EXPECT_EQ(listing(folder), before);
    std::lock_guard g(seen.m);
    ASSERT_EQ(seen.msgs.size(), 10u);
    EXPECT_EQ(seen.msgs[0], std::make_pair(Msg::frame, Bytes{Msg::frame}));
    EXPECT_EQ(seen.msgs[8].first, 19);
    EXPECT_TRUE(s.a.peer->alive);
}

TEST(Peer, LoopEndsOnABadRecordAndOnClose) {
    Session s(ui(), nullptr);
    s.p.b->writeAll(ByteWriter().i32(10).data);  // too short for a record
    s.a.loop.join();
    EXPECT_FALSE(s.a.peer->alive);
}

TEST(Peer, NoteAfterThePeerIsGoneDoesNothing) {
    Session s(ui(), nullptr, false, nullptr, false);
    auto shown = std::make_shared<std::atomic<int>>(0);
    auto peer = std::make_shared<Peer>(s.a.ch, ui(), nullptr, s.threads, s.clipSets);
    peer->onInfo = [shown](const SessionNote&) { ++*shown; };
    peer->note({SessionNote::Code::fileSent, "bir"});
    peer->note({SessionNote::Code::fileSent, "iki"});
    peer.reset();
    auto marker = std::make_shared<std::atomic<bool>>(false);
    ui()->post([marker] { *marker = true; });
    ASSERT_TRUE(pumpUntil([&] { return marker->load(); }));
    EXPECT_EQ(*shown, 0);
}

// The last owner of a queue may be dropped inside one of its own tasks.
TEST(SerialQueue, DestroyedFromItsOwnTask) {
    ThreadOwner threads;
    auto q = std::make_shared<std::unique_ptr<SerialQueue>>(std::make_unique<SerialQueue>("test-queue", threads));
    std::promise<void> done;
    std::promise<void> allQueued;
    std::atomic<int> ran{0};
    // The first task holds the worker until all three are queued, so the
    // destroying task cannot run while this thread still pushes.
    (*q)->push([&, queued = allQueued.get_future().share()] {
        queued.wait();
        ++ran;
    });
    (*q)->push([&, q] {
        q->reset();  // destroys the queue on its worker
        done.set_value();
    });
    (*q)->push([&] { ++ran; });  // dropped: after the destroying task
    allQueued.set_value();
    done.get_future().wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ran, 1);
}

// A queue with nothing to do holds no thread: its worker returns once idle,
// and a later task starts another; order is kept across the two.
TEST(SerialQueue, AnIdleQueueHoldsNoThread) {
    ThreadOwner threads;
    SerialQueue q("test-idle", threads);
    std::promise<void> first;
    q.push([&] { first.set_value(); });
    ASSERT_EQ(first.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the first task";
    EXPECT_TRUE(threads.waitAll(SerialQueue::kIdle + std::chrono::seconds(5))) << "the idle worker still runs";
    std::vector<int> order;
    std::promise<void> done;
    q.push([&] { order.push_back(1); });
    q.push([&] { order.push_back(2); });
    q.push([&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the later tasks";
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

// ---- file transfer

TEST(FileTransfer, SenderChunksAndMessages) {
    struct Case {
        std::size_t size;
        std::vector<std::size_t> chunks;
    };
    const Case cases[] = {{150000, {65536, 65536, 18928}}, {0, {}}, {65536, {65536}}};
    for (const auto& c : cases) {
        Session s(ui(), nullptr);
        const fs::path file = scratch("send") / "rapor.pdf";
        const Bytes content = pattern(c.size, 7);
        writeFile(file, content);
        s.a.peer->sendFile(file.string());

        auto r = s.next();
        ASSERT_EQ(r.type, Msg::fileBegin);
        ByteReader br(r.payload);
        EXPECT_EQ(br.string(), "rapor.pdf");
        EXPECT_EQ(br.i64(), static_cast<std::int64_t>(c.size));
        EXPECT_EQ(br.remaining(), 0u);
        Bytes got;
        for (std::size_t n : c.chunks) {
            r = s.next();
            ASSERT_EQ(r.type, Msg::fileChunk);
            EXPECT_EQ(r.payload.size(), n);
            got.insert(got.end(), r.payload.begin(), r.payload.end());
        }
        EXPECT_EQ(s.next().type, Msg::fileEnd);
        EXPECT_EQ(got, content);
        EXPECT_TRUE(s.a.waitNote("Dosya gönderildi: rapor.pdf"));
    }
}

TEST(FileTransfer, UnreadableFileOrDeadSessionReportsFailure) {
    {
        Session s(ui(), nullptr);
        s.a.peer->sendFile((scratch("none") / "yok.bin").string());
        EXPECT_TRUE(s.a.waitNote("Dosya gönderilemedi."));
    }
    {
        Session s(ui(), nullptr);
        const fs::path file = scratch("dead") / "x.bin";
        writeFile(file, pattern(1000, 1));
        s.p.a->close();
        s.a.peer->sendFile(file.string());
        EXPECT_TRUE(s.a.waitNote("Dosya gönderilemedi."));
    }
}

TEST(FileTransfer, PeerToPeerContentsArriveIdentical) {
    Session s(ui(), nullptr, /*peerB=*/true);
    const fs::path file = scratch("p2p") / "veri.bin";
    const Bytes content = pattern(3 * 1024 * 1024 + 77, 3);
    writeFile(file, content);
    const fs::path target = Peer::uniqueURL(Peer::receiveFolder(), "veri.bin");
    s.a.peer->sendFile(file.string());
    EXPECT_TRUE(s.b.waitNote("Dosya alınıyor: " + target.filename().string()));
    EXPECT_TRUE(s.b.waitNote("Dosya alındı: İndirilenler/Morvask-Alinan"));
    EXPECT_TRUE(s.a.waitNote("Dosya gönderildi: veri.bin"));
    EXPECT_EQ(readFile(target), content);
    EXPECT_EQ(fs::path(Peer::receiveFolder()).filename(), "Morvask-Alinan");
    EXPECT_EQ(fs::path(Peer::receiveFolder()).parent_path(), fs::path(testHome()) / "Downloads");
}

TEST(FileTransfer, UniqueUrlNames) {
    const fs::path dir = scratch("unique");
    for (const char* existing : {"rapor.pdf", "rapor (1).pdf", "notlar", "dosya", "a.tar.gz"})
        writeFile(dir / existing, Bytes{});
    fs::create_directory(dir / "klasor.d");
    fs::create_symlink(dir / "nowhere", dir / "bag.txt");  // dangling: still taken
    struct Case {
        std::string name, want;
    };
    using namespace std::string_literals;
    const Case cases[] = {
        {"rapor.pdf", "rapor (2).pdf"},
        {"a/b/c.txt", "c.txt"},
        {"x:y.txt", "x_y.txt"},
        {"ters\\bolu.txt", "ters_bolu.txt"},
        {"sıfır\0bayt"s, "sıfır_bayt"},
        {"", "dosya (1)"},
        {"notlar", "notlar (1)"},
        {"a.tar.gz", "a.tar (1).gz"},
        {"klasor.d", "klasor (1).d"},
        {"bag.txt", "bag (1).txt"},
        {"a/b/", "b"},
        {"/", "dosya (1)"},
        {"..", "dosya (1)"},
        {".", "dosya (1)"},
        {"../../etc/passwd", "passwd"},
        {"sub/..", "dosya (1)"},
        {".gizli", ".gizli"},
    };
    for (const auto& c : cases) {
        const fs::path got = Peer::uniqueURL(dir.string(), c.name);
        EXPECT_EQ(got.parent_path(), dir) << c.name;
        EXPECT_EQ(got.filename().string(), c.want) << c.name;
    }
}

// Announced names with folder parts are stored inside the receive folder,
// and nothing appears anywhere around it.
TEST(FileTransfer, AnnouncedNamesNeverLeaveTheReceiveFolder) {
    Session s(ui(), nullptr, false, nullptr, false);
    Seen seen;
    s.a.peer = std::make_shared<Peer>(s.a.ch, ui(), nullptr, s.threads, s.clipSets);
    seen.install(*s.a.peer);
    s.a.peer->onInfo = Notes::recorder(s.a.notes);
    s.a.loop = std::thread([p = s.a.peer] { p->loop(); });

    const fs::path folder = Peer::receiveFolder();
    fs::create_directories(folder / "alt");
    const fs::path downloads = folder.parent_path();
    const auto aroundBefore = listing(downloads);
    const auto homeBefore = listing(testHome());
    const char* names[] = {"../kacak.txt", "../../kacak.txt", "..", "../", "/tmp/kacak.txt", "alt/../../kacak.txt",
                           "..\\..\\kacak.txt", "alt/"};
    std::size_t expected = listing(folder).size();
    std::uint8_t marker = 200;
    for (const char* name : names) {
        s.b.ch->send(Msg::fileBegin, ByteWriter().string(name).i64(4).data);
        s.b.ch->send(Msg::fileChunk, toBytes("veri"));
        s.b.ch->send(Msg::fileEnd, Bytes{});
        sync(s, seen, marker++);
        ++expected;
        EXPECT_EQ(listing(folder).size(), expected) << name;
    }
    EXPECT_EQ(listing(downloads), aroundBefore);
    EXPECT_EQ(listing(testHome()), homeBefore);
    EXPECT_FALSE(fs::exists("/tmp/kacak.txt"));
    EXPECT_TRUE(listing(folder / "alt").empty());
}

TEST(FileTransfer, ReceiverLimitsAndRestarts) {
    Session s(ui(), nullptr, false, nullptr, false);
    Seen seen;
    s.a.peer = std::make_shared<Peer>(s.a.ch, ui(), nullptr, s.threads, s.clipSets);
    seen.install(*s.a.peer);
    s.a.peer->onInfo = Notes::recorder(s.a.notes);
    s.a.loop = std::thread([p = s.a.peer] { p->loop(); });
    const fs::path folder = Peer::receiveFolder();
    fs::create_directories(folder);

    // A negative size is ignored, and so is everything after it.
    auto before = listing(folder);
    s.b.ch->send(Msg::fileBegin, ByteWriter().string("eksi.bin").i64(-1).data);
    s.b.ch->send(Msg::fileChunk, toBytes("xx"));
    s.b.ch->send(Msg::fileEnd, Bytes{});
    // A malformed begin (size missing) too.
    s.b.ch->send(Msg::fileBegin, ByteWriter().string("yarim.bin").data);
    s.b.ch->send(Msg::fileEnd, Bytes{});
    sync(s, seen, 200);
    EXPECT_EQ(listing(folder), before);

    // More than announced: the chunk that goes past fails the file, which
    // never appears under its name, and the end is not reported.
    s.b.ch->send(Msg::fileBegin, ByteWriter().string("fazla.bin").i64(5).data);
    s.b.ch->send(Msg::fileChunk, toBytes("1234"));
    s.b.ch->send(Msg::fileChunk, toBytes("5678"));
    s.b.ch->send(Msg::fileChunk, toBytes("9999"));
    s.b.ch->send(Msg::fileEnd, Bytes{});
    sync(s, seen, 201);
    EXPECT_FALSE(fs::exists(folder / "fazla.bin"));

    // A second begin abandons the first file: nothing of it is kept.
    s.b.ch->send(Msg::fileBegin, ByteWriter().string("ilk.bin").i64(10).data);
    s.b.ch->send(Msg::fileChunk, toBytes("abc"));
    s.b.ch->send(Msg::fileBegin, ByteWriter().string("ikinci.bin").i64(3).data);
    s.b.ch->send(Msg::fileChunk, toBytes("def"));
    s.b.ch->send(Msg::fileEnd, Bytes{});
    EXPECT_TRUE(s.a.waitNote("Dosya alındı: İndirilenler/Morvask-Alinan"));
    EXPECT_FALSE(fs::exists(folder / "ilk.bin"));
    EXPECT_EQ(toString(readFile(folder / "ikinci.bin")), "def");
    // Only the last transfer was reported as received.
    int received = 0;
    for (const auto& n : s.a.notes->seen) received += n == "Dosya alındı: İndirilenler/Morvask-Alinan";
    EXPECT_EQ(received, 1);
    EXPECT_TRUE(s.a.notes->has("Dosya alınıyor: fazla.bin"));
}
