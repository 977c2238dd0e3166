// Received files against real failures: writes that fail part-way (a file
// size limit), a disk without room (a small tmpfs), a connection dropped or
// a bye in the middle, more bytes than announced, an early end. In every
// case nothing appears under a final name, no temporary file stays, and the
// user is told in Turkish. Also the progress of long transfers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "core/byte_codec.h"
#include "core/msg.h"
#include "session/progress.h"
#include "tests/session/rig.h"

using namespace morvask;
using namespace morvask::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

auto* const env = ::testing::AddGlobalTestEnvironment(new QtEnv(false));

std::shared_ptr<UiDispatch> ui() {
    static auto d = makeQtDispatch();
    return d;
}

std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
    return out;
}

bool anyNoteStartsWith(const Notes& n, const std::string& prefix) {
    for (const auto& s : n.seen)
        if (s.rfind(prefix, 0) == 0) return true;
    return false;
}

// A session whose Peer a ends on bye as the program's sessions do.
struct Receiver {
    Session s{ui(), nullptr, false, nullptr, false};
    Receiver() {
        s.a.peer = std::make_shared<Peer>(s.a.ch, ui(), nullptr, s.threads, s.clipSets);
        Peer* p = s.a.peer.get();
        s.a.peer->handler = [p](std::uint8_t t, const Bytes&) {
            if (t == Msg::bye) p->close();
        };
        s.a.peer->onInfo = Notes::recorder(s.a.notes);
        s.a.loop = std::thread([p = s.a.peer] { p->loop(); });
    }
    void begin(const std::string& name, std::int64_t size) {
        s.b.ch->send(Msg::fileBegin, ByteWriter().string(name).i64(size).data);
    }
    void chunk(std::size_t n, std::uint32_t seed = 1) { s.b.ch->send(Msg::fileChunk, pattern(n, seed)); }
};

struct Case {
    const char* what;
    std::function<void(Receiver&)> run;
    const char* reason;
};

TEST(FileReceive, FailuresLeaveNothingAndSaySo) {
    ::signal(SIGXFSZ, SIG_IGN);  // a write past the size limit fails with EFBIG instead
    const Case cases[] = {
        {"writes fail part-way",
         [](Receiver& r) {
             rlimit old{};
             ::getrlimit(RLIMIT_FSIZE, &old);
             rlimit small = old;
             small.rlim_cur = 100000;
             ::setrlimit(RLIMIT_FSIZE, &small);
             r.begin("sinirli.bin", 300000);
             for (int i = 0; i < 5; ++i) r.chunk(60000, static_cast<std::uint32_t>(i));
             r.s.b.ch->send(Msg::fileEnd, Bytes{});
             EXPECT_TRUE(pumpUntil([&] { return anyNoteStartsWith(*r.s.a.notes, "Dosya alınamadı: "); }));
             ::setrlimit(RLIMIT_FSIZE, &old);
         },
         "diske yazılamadı (disk dolmuş olabilir)"},
        {"connection dropped mid-file",
         [](Receiver& r) {
             r.begin("kopuk.bin", 200000);
             r.chunk(65536);
             r.s.b.ch->sock()->close();
         },
         "aktarım tamamlanmadan kesildi"},
        {"bye mid-file",
         [](Receiver& r) {
             r.begin("veda.bin", 200000);
             r.chunk(65536);
             r.s.b.ch->send(Msg::bye, Bytes{});
         },
         "aktarım tamamlanmadan kesildi"},
        {"chunks larger than announced",
         [](Receiver& r) {
             r.begin("fazla.bin", 10);
             r.chunk(8);
             r.chunk(8);
             r.s.b.ch->send(Msg::fileEnd, Bytes{});
         },
         "gönderen duyurduğundan fazla veri gönderdi"},
        {"end before every byte",
         [](Receiver& r) {
             r.begin("eksik.bin", 100);
             r.chunk(40);
             r.s.b.ch->send(Msg::fileEnd, Bytes{});
         },
         "aktarım tamamlanmadan kesildi"},
        {"larger than any file received",
         [](Receiver& r) {
             r.begin("dev.bin", Peer::kMaxReceivedFile + 1);
             r.chunk(10);
             r.s.b.ch->send(Msg::fileEnd, Bytes{});
         },
         "dosya alınabilecek en büyük boyuttan (16 GB) büyük"},
    };
    const fs::path folder = Peer::receiveFolder();
    fs::create_directories(folder);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = listing(folder);
        {
            Receiver r;
            c.run(r);
            const std::string prefix = "Dosya alınamadı: ";
            EXPECT_TRUE(pumpUntil([&] {
                for (const auto& n : r.s.a.notes->seen)
                    if (n.rfind(prefix, 0) == 0 && n.find(c.reason) != std::string::npos) return true;
                return false;
            })) << "no failure text";
            EXPECT_FALSE(r.s.a.notes->has("Dosya alındı: İndirilenler/Morvask-Alinan"));
        }
        EXPECT_EQ(listing(folder), before) << "a file was left behind";
    }
}

// A file that would leave less than the margin of free space on its disk is
// refused before its first byte, even when it would fit.
TEST(FileReceive, NoRoomOnTheDiskIsToldBeforeTheFirstByte) {
    const fs::path folder = Peer::receiveFolder();
    fs::create_directories(folder);
    if (::geteuid() != 0 || ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=40m") != 0)
        GTEST_SKIP() << "a small tmpfs cannot be mounted here";
    {
        struct statvfs vfs;
        ASSERT_EQ(::statvfs(folder.c_str(), &vfs), 0);
        const auto room = static_cast<std::int64_t>(vfs.f_bavail * vfs.f_frsize);
        const auto margin =
            static_cast<std::int64_t>(ReceivedFile::freeMargin(static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize));
        ASSERT_GT(room, margin);
        Receiver r;
        // It fits in the room, but takes part of the margin.
        r.begin("buyuk.bin", room - margin + 1);
        r.chunk(1000);
        r.s.b.ch->send(Msg::fileEnd, Bytes{});
        EXPECT_TRUE(r.s.a.waitNote("Dosya alınamadı: buyuk.bin (diskte yeterli boş yer yok)"));
        EXPECT_FALSE(anyNoteStartsWith(*r.s.a.notes, "Dosya alınıyor: "));
        EXPECT_TRUE(listing(folder).empty());
        EXPECT_EQ(ReceivedFile::freeMargin(40ull << 20), 16ull << 20);
        EXPECT_EQ(ReceivedFile::freeMargin(5ull << 30), (5ull << 30) / 50);
        EXPECT_EQ(ReceivedFile::freeMargin(1ull << 40), 256ull << 20);
        // What fits is still received.
        r.begin("kucuk.bin", 100000);
        r.chunk(60000);
        r.chunk(40000);
        r.s.b.ch->send(Msg::fileEnd, Bytes{});
        EXPECT_TRUE(r.s.a.waitNote("Dosya alındı: İndirilenler/Morvask-Alinan"));
        EXPECT_EQ(listing(folder), std::set<std::string>{"kucuk.bin"});
    }
    ::umount(folder.c_str());
}

// A name the file system cannot create is refused before its first byte,
// with a text that says so.
TEST(FileReceive, ANameOverTwoHundredFiftyFiveBytesIsRefusedBeforeItsData) {
    const fs::path folder = Peer::receiveFolder();
    fs::create_directories(folder);
    const auto before = listing(folder);
    const std::string name = std::string(296, 'a') + ".txt";  // 300 bytes
    Receiver r;
    r.begin(name, 100);
    r.chunk(100);
    r.s.b.ch->send(Msg::fileEnd, Bytes{});
    EXPECT_TRUE(r.s.a.waitNote("Dosya alınamadı: " + name + " (dosya adı çok uzun: en çok 255 bayt olabilir)"));
    EXPECT_FALSE(anyNoteStartsWith(*r.s.a.notes, "Dosya alınıyor: "));
    EXPECT_EQ(listing(folder), before);

    // One of exactly 255 bytes is received, and a second one under the same
    // name gets a number that still fits.
    const std::string longest = std::string(251, 'b') + ".txt";
    for (int i = 0; i < 2; ++i) {
        r.begin(longest, 3);
        r.chunk(3);
        r.s.b.ch->send(Msg::fileEnd, Bytes{});
        ASSERT_TRUE(pumpUntil([&] {
            long n = 0;
            for (const auto& s : r.s.a.notes->seen) n += s == "Dosya alındı: İndirilenler/Morvask-Alinan";
            return n == i + 1;
        })) << i;
    }
    EXPECT_TRUE(fs::exists(folder / longest));
    EXPECT_TRUE(fs::exists(folder / (std::string(247, 'b') + " (1).txt")));
    fs::remove(folder / longest);
    fs::remove(folder / (std::string(247, 'b') + " (1).txt"));
}

// A name with a carriage return, an escape sequence and a right-to-left
// override arrives under a name without them, and the notes show it so.
TEST(FileReceive, ControlCharactersInANameAreReplaced) {
    const fs::path folder = Peer::receiveFolder();
    fs::create_directories(folder);
    const std::string name = "rapor\r\x1b[31mkırmızı\u202Etxt.exe";
    const std::string safe = "rapor__[31mkırmızı_txt.exe";
    Receiver r;
    r.begin(name, 3);
    r.chunk(3);
    r.s.b.ch->send(Msg::fileEnd, Bytes{});
    EXPECT_TRUE(r.s.a.waitNote("Dosya alındı: İndirilenler/Morvask-Alinan"));
    EXPECT_TRUE(r.s.a.notes->has("Dosya alınıyor: " + safe));
    EXPECT_TRUE(fs::exists(folder / safe));
    fs::remove(folder / safe);
}

TEST(FileTransferProgress, LongFilesReportAtMostTenTimesASecond) {
    const fs::path dir = fs::path(testHome()) / "scratch" / "ilerleme";
    fs::create_directories(dir);
    const fs::path src = dir / "rapor.pdf";
    writeFile(src, pattern(8 << 20, 7));
    Session s(ui(), nullptr, /*peerB=*/true, nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    s.b.peer->sendFile(src.string());
    ASSERT_TRUE(s.a.waitNote("Dosya alındı: İndirilenler/Morvask-Alinan"));
    ASSERT_TRUE(s.b.waitNote("Dosya gönderildi: rapor.pdf"));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    int sending = 0, receiving = 0;
    for (const auto& n : s.b.notes->seen) sending += n.rfind("Gönderiliyor: rapor.pdf %", 0) == 0;
    for (const auto& n : s.a.notes->seen) receiving += n.rfind("Alınıyor: rapor.pdf %", 0) == 0;
    EXPECT_GE(sending, 1);
    EXPECT_GE(receiving, 1);
    EXPECT_LE(sending, 10 * seconds + 1);
    EXPECT_LE(receiving, 10 * seconds + 1);
}

TEST(FileTransferProgress, LinesOnlyOverFiveMegabytesAndOnChange) {
    struct Step {
        std::int64_t total, done;
        bool line;
    };
    // The line a note reads as, if there is one.
    const auto line = [](const std::optional<SessionNote>& note) {
        return note ? std::optional<std::string>(sessionNoteText(*note)) : std::nullopt;
    };
    TransferProgress small(SessionNote::Code::receiveProgress, "k", 5'000'000);
    EXPECT_FALSE(small.update(1));
    TransferProgress big(SessionNote::Code::receiveProgress, "b.iso", 10'000'000);
    EXPECT_EQ(line(big.update(4'200'000)), std::optional<std::string>("Alınıyor: b.iso %42"));
    EXPECT_FALSE(big.update(4'300'000));  // too soon
    std::this_thread::sleep_for(120ms);
    EXPECT_FALSE(big.update(4'250'000));  // same percentage
    EXPECT_EQ(line(big.update(10'000'000)), std::optional<std::string>("Alınıyor: b.iso %100"));
}

}  // namespace
