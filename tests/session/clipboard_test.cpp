// Clipboard synchronisation across real loopback sessions, with the Qt
// clipboard on the test session's X server, checked from outside with xclip.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCryptographicHash>
#include <QUrl>
#include <cstdio>
#include <fstream>
#include <future>
#include <set>

#include "core/byte_codec.h"
#include "core/msg.h"
#include "host/clipboard_tick.h"
#include "session/clip_sets.h"
#include "tests/session/rig.h"
#include "tests/support/hex.h"
#include "tests/support/proc_stats.h"
#include "tests/support/shell.h"

using namespace morvask;
using namespace morvask::test;
namespace fs = std::filesystem;

namespace {

auto* const env = ::testing::AddGlobalTestEnvironment(new QtEnv(true));

std::shared_ptr<UiDispatch> ui() {
    static auto d = makeQtDispatch();
    return d;
}
std::shared_ptr<Clipboard> clipboard() {
    static auto c = makeQtClipboard();
    return c;
}

fs::path scratch(const std::string& name) {
    fs::path d = fs::path(testHome()) / "scratch" / name;
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

// Runs a shell command while the user-interface loop keeps serving the
// clipboard (xclip asks this process for the selection it owns).
std::string shell(const std::string& cmd) {
    auto out = std::async(std::launch::async, [cmd] { return shellOutput(cmd); });
    EXPECT_TRUE(pumpUntil([&] { return out.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    return out.get();
}

// Another program copies text; waits until this program has seen it.
void copyOutside(const std::string& text) {
    const fs::path f = scratch("xclip-in") / "text";
    writeFile(f, toBytes(text));
    const long before = clipboard()->changeCount();
    shell("xclip -selection clipboard -i " + f.string() + " >/dev/null 2>&1");
    ASSERT_TRUE(pumpUntil([&] { return clipboard()->changeCount() != before && clipboard()->text() == text; }));
}

std::string pasteOutside(const char* target = nullptr) {
    return shell(std::string("xclip -selection clipboard -o") + (target ? std::string(" -t ") + target : "") +
                 " 2>/dev/null");
}

// Marks the end of what the Peer under test sent: the next non-marker
// record, if any, came before it.
void expectNothingSentBefore(Session& s, std::uint8_t marker) {
    s.a.peer->post(marker, Bytes{});
    EXPECT_EQ(s.next().type, marker);
}

struct HandlerSync {
    std::mutex m;
    std::set<std::uint8_t> got;
    void install(Peer& p) {
        p.handler = [this](std::uint8_t t, const Bytes&) {
            std::lock_guard g(m);
            got.insert(t);
        };
    }
    void wait(Session& s, std::uint8_t marker) {
        s.b.ch->send(marker, Bytes{});
        ASSERT_TRUE(pumpUntil([&] {
            std::lock_guard g(m);
            return got.count(marker) > 0;
        }));
    }
};

// A Session whose Peer a has a handler for markers.
struct Synced {
    Session s;
    HandlerSync sync;
    explicit Synced(bool peerB = false) : s(ui(), clipboard(), peerB, clipboard(), false) {
        s.a.start(ui(), clipboard(), s.threads, s.clipSets);
    }
};

std::string sha(const fs::path& p) {
    QCryptographicHash h(QCryptographicHash::Sha256);
    std::ifstream f(p, std::ios::binary);
    std::vector<char> buf(1 << 16);
    while (f.read(buf.data(), static_cast<std::streamsize>(buf.size())) || f.gcount() > 0)
        h.addData(QByteArrayView(buf.data(), f.gcount()));
    return h.result().toHex().toStdString();
}

long peakRssKb() { return procStatus(0, "VmHWM"); }

bool resetPeakRss() {
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
    f.flush();
    return static_cast<bool>(f);
}

// The records of one clipboard file set on the raw end: names, sizes and
// the bytes of each file.
struct ReceivedSet {
    std::vector<std::string> names;
    std::vector<std::int64_t> sizes;
    std::vector<Bytes> contents;
};
ReceivedSet readSet(Session& s) {
    ReceivedSet set;
    auto r = s.next();
    EXPECT_EQ(r.type, Msg::clipFilesBegin);
    ByteReader br(r.payload);
    const int n = br.i32().value_or(0);
    for (int i = 0; i < n; ++i) {
        set.names.push_back(br.string().value_or("?"));
        set.sizes.push_back(br.i64().value_or(-1));
    }
    for (int i = 0; i < n; ++i) {
        Bytes b;
        while (static_cast<std::int64_t>(b.size()) < set.sizes[static_cast<std::size_t>(i)]) {
            r = s.next();
            EXPECT_EQ(r.type, Msg::clipFilesChunk);
            EXPECT_LE(r.payload.size(), Peer::kChunk);
            b.insert(b.end(), r.payload.begin(), r.payload.end());
        }
        set.contents.push_back(b);
    }
    EXPECT_EQ(s.next().type, Msg::clipFilesEnd);
    return set;
}

}  // namespace

TEST(ClipboardText, FirstPollSendsWhatIsThereAndEveryCopyAgain) {
    const std::string text = "Merhaba dünya e\u0301👍🏽";  // 16 user-perceived characters
    copyOutside(text);
    Session s(ui(), clipboard());
    s.a.peer->pollClipboard();
    auto r = s.next();
    EXPECT_EQ(r.type, Msg::clip);
    EXPECT_EQ(toString(r.payload), text);
    EXPECT_TRUE(s.a.waitNote("Pano gönderildi (16 karakter)"));

    s.a.peer->pollClipboard();  // unchanged: nothing
    expectNothingSentBefore(s, 200);

    copyOutside(text);  // the same text copied again is a change
    s.a.peer->pollClipboard();
    EXPECT_EQ(toString(s.next().payload), text);
}

TEST(ClipboardText, ReceivedTextReachesTheClipboardAndIsNotSentBack) {
    Session s(ui(), clipboard());
    s.a.peer->pollClipboard();  // take whatever is there first
    s.a.peer->post(201, Bytes{});
    while (s.next().type != 201) {
    }

    const std::string text = "uzaktan gelen ğüşiöç";
    s.b.ch->send(Msg::clip, toBytes(text));
    EXPECT_TRUE(s.a.waitNote("Pano alındı (20 karakter)"));
    EXPECT_EQ(pasteOutside(), text);
    s.a.peer->pollClipboard();
    expectNothingSentBefore(s, 200);

    // A second Peer (a new session) does send it: its first poll takes the clipboard.
    Session t(ui(), clipboard());
    t.a.peer->pollClipboard();
    EXPECT_EQ(toString(t.next().payload), text);
}

TEST(ClipboardText, SendLimit) {
    Session s(ui(), clipboard());
    const std::string under(Peer::kClipTextSendLimit - 1, 'a');
    clipboard()->setText(under);
    s.a.peer->pollClipboard();
    EXPECT_EQ(s.next().payload.size(), under.size());

    clipboard()->setText(std::string(Peer::kClipTextSendLimit - 2, 'b') + "ş");  // 500000 bytes
    s.a.peer->pollClipboard();
    EXPECT_TRUE(s.a.waitNote("Pano metni çok büyük (500 KB üstü), gönderilmedi."));
    expectNothingSentBefore(s, 200);
}

TEST(ClipboardText, MalformedTextIsDropped) {
    Synced x;
    x.sync.install(*x.s.a.peer);  // installed before any record arrives
    clipboard()->setText("önceki");
    const long count = clipboard()->changeCount();
    x.s.b.ch->send(Msg::clip, Bytes{'a', 0xc3, 0x28});         // invalid UTF-8
    x.s.b.ch->send(Msg::clip, Bytes(Peer::kClipTextReceiveMax + 1, 'a'));
    x.sync.wait(x.s, 200);
    EXPECT_EQ(clipboard()->changeCount(), count);
    EXPECT_EQ(clipboard()->text(), "önceki");
    x.s.b.ch->send(Msg::clip, Bytes(Peer::kClipTextReceiveMax, 'a'));  // the largest accepted
    EXPECT_TRUE(x.s.a.waitNote("Pano alındı (1999999 karakter)"));
}

// ---- file sets

TEST(ClipboardFiles, SetArrivesOnTheClipboardInAPrivateFolder) {
    Session s(ui(), clipboard(), /*peerB=*/true, clipboard());
    const fs::path d = scratch("set");
    fs::create_directories(d / "x");
    fs::create_directories(d / "y");
    const std::vector<fs::path> files = {d / "x" / "ayni.txt", d / "y" / "ayni.txt", d / "bos.dat", d / "resim.png"};
    writeFile(files[0], pattern(70000, 1));
    writeFile(files[1], pattern(10, 2));
    writeFile(files[2], Bytes{});
    writeFile(files[3], pattern(200000, 3));
    std::vector<std::string> paths;
    for (auto& f : files) paths.push_back(f.string());

    s.b.peer->sendClipFiles(paths);
    EXPECT_TRUE(s.b.waitNote("Panodaki dosyalar karşı tarafa gönderiliyor..."));
    ASSERT_TRUE(s.a.waitNote("4 dosya panoya alındı, yapıştırabilirsiniz."));

    const std::vector<std::string> got = clipboard()->files();
    ASSERT_EQ(got.size(), 4u);
    const fs::path folder = fs::path(got[0]).parent_path();
    const fs::path root = fs::path(testHome()) / "run" / "Morvask-pano";
    EXPECT_EQ(folder.parent_path(), root);
    EXPECT_EQ(folder.filename().string().size(), 8u);
    const char* names[] = {"ayni.txt", "ayni (1).txt", "bos.dat", "resim.png"};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(fs::path(got[i]).parent_path(), folder);
        EXPECT_EQ(fs::path(got[i]).filename(), names[i]);
        EXPECT_EQ(readFile(got[i]), readFile(files[i])) << names[i];
    }
    for (const fs::path& p : {root, folder}) {
        struct stat st;
        ASSERT_EQ(::lstat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
        EXPECT_EQ(st.st_uid, ::geteuid());
    }
    // Other programs see the same file list.
    const std::string uris = pasteOutside("text/uri-list");
    for (const auto& p : got)
        EXPECT_NE(uris.find(QUrl::fromLocalFile(QString::fromStdString(p)).toEncoded().toStdString()),
                  std::string::npos)
            << uris;

    // The received set is not sent back at the next poll: sending would
    // start with this notice.
    s.a.peer->pollClipboard();
    auto marker = std::make_shared<std::atomic<bool>>(false);
    ui()->post([marker] { *marker = true; });
    ASSERT_TRUE(pumpUntil([&] { return marker->load(); }));
    EXPECT_FALSE(s.a.notes->has("Panodaki dosyalar karşı tarafa gönderiliyor..."));
}

TEST(ClipboardFiles, PollSendsFilesOnceWhileUnchanged) {
    Session s(ui(), clipboard());
    const fs::path d = scratch("poll");
    writeFile(d / "a.txt", toBytes("birinci"));
    writeFile(d / "b.txt", toBytes("ikinci dosya"));
    fs::create_directories(d / "klasor");
    clipboard()->setFiles({(d / "klasor").string(), (d / "a.txt").string(), (d / "b.txt").string()});
    s.a.peer->pollClipboard();
    const ReceivedSet set = readSet(s);  // the folder is left out
    EXPECT_EQ(set.names, (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_EQ(set.contents[1], toBytes("ikinci dosya"));

    clipboard()->setFiles({(d / "klasor").string(), (d / "a.txt").string(), (d / "b.txt").string()});
    s.a.peer->pollClipboard();  // copied again, unchanged: not sent
    expectNothingSentBefore(s, 200);

    clipboard()->setFiles({(d / "klasor").string()});  // a folder alone: nothing, no notice
    s.a.peer->pollClipboard();
    expectNothingSentBefore(s, 201);
}

TEST(ClipboardFiles, SenderLimits) {
    const fs::path d = scratch("limits");
    const std::string tooBig = "Panodaki dosyalar 50 MB'den büyük; büyükleri 'Dosya Gönder' ile gönderin.";
    {
        Session s(ui(), clipboard());
        std::vector<std::string> many;
        for (int i = 0; i < 201; ++i) {
            many.push_back((d / ("f" + std::to_string(i))).string());
            writeFile(many.back(), Bytes{1});
        }
        s.a.peer->sendClipFiles(many);
        EXPECT_TRUE(s.a.waitNote(tooBig));
        expectNothingSentBefore(s, 200);
    }
    {
        Session s(ui(), clipboard());
        fs::resize_file(d / "f0", Peer::maxClipFiles);  // sparse
        fs::resize_file(d / "f1", 1);
        s.a.peer->sendClipFiles({(d / "f0").string(), (d / "f1").string()});
        EXPECT_TRUE(s.a.waitNote(tooBig));
        expectNothingSentBefore(s, 200);
    }
}

// A file that holds fewer bytes than its size says (a kernel attribute file
// reports 4096) is padded with zeros: the receiver gets exactly the
// announced bytes, and the next file starts where it should.
TEST(ClipboardFiles, AnnouncedSizesAreKept) {
    const std::string attr = "/sys/devices/system/cpu/online";
    std::error_code ec;
    if (fs::file_size(attr, ec) != 4096) GTEST_SKIP() << attr << " does not report 4096 bytes here";
    const Bytes real = readFile(attr);
    ASSERT_LT(real.size(), 4096u);
    const fs::path d = scratch("sizes");
    writeFile(d / "after", toBytes("sonraki"));
    Session s(ui(), clipboard());
    s.a.peer->sendClipFiles({attr, (d / "after").string()});
    const ReceivedSet set = readSet(s);
    ASSERT_EQ(set.sizes, (std::vector<std::int64_t>{4096, 7}));
    Bytes want = real;
    want.resize(4096, 0);
    EXPECT_EQ(set.contents[0], want);
    EXPECT_EQ(set.contents[1], toBytes("sonraki"));
}

TEST(ClipboardFiles, FiftyMegabyteSetStreamsToDisk) {
    const fs::path d = scratch("big");
    const fs::path big = d / "buyuk.bin";
    {
        std::ofstream f(big, std::ios::binary);
        for (int i = 0; i < 50; ++i) {
            const Bytes mb = pattern(1 << 20, static_cast<std::uint32_t>(i) + 10);
            f.write(reinterpret_cast<const char*>(mb.data()), static_cast<std::streamsize>(mb.size()));
        }
    }
    ASSERT_EQ(static_cast<std::int64_t>(fs::file_size(big)), Peer::maxClipFiles);
    Session s(ui(), clipboard(), /*peerB=*/true, clipboard());
    const bool measure = resetPeakRss();
    const long before = peakRssKb();
    s.b.peer->sendClipFiles({big.string()});
    ASSERT_TRUE(s.a.waitNote("1 dosya panoya alındı, yapıştırabilirsiniz."));
    const long grew = peakRssKb() - before;
    const auto got = clipboard()->files();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(sha(got[0]), sha(big));
#if defined(__SANITIZE_ADDRESS__)
    (void)measure;
    (void)grew;  // the sanitizer's quarantine keeps freed chunks: no memory bound to check
#else
    // Sender and receiver live in this process: neither may hold the set.
    if (measure) {
        EXPECT_LT(grew, 20 * 1024) << "peak RSS grew by " << grew << " KiB";
    }
#endif
}

TEST(ClipboardFiles, ReceiverRefusesBadSetsAndAbandonsUnfinishedOnes) {
    Synced x;
    x.sync.install(*x.s.a.peer);
    auto& s = x.s;
    const long count = clipboard()->changeCount();
    const fs::path root = fs::path(testHome()) / "run" / "Morvask-pano";
    auto folders = [&] {
        std::size_t n = 0;
        std::error_code ec;
        for (auto& e : fs::directory_iterator(root, ec)) n += e.is_directory();
        return n;
    };
    const std::size_t before = folders();

    // An unfinished set, then bad beginnings: none reaches the clipboard.
    s.b.ch->send(Msg::clipFilesBegin, ByteWriter().i32(2).string("a").i64(3).string("b").i64(3).data);
    s.b.ch->send(Msg::clipFilesChunk, toBytes("abc"));
    ByteWriter many;
    many.i32(201);
    for (int i = 0; i < 201; ++i) many.string("f").i64(1);
    const Bytes bad[] = {
        ByteWriter().i32(0).data,
        many.data,
        ByteWriter().i32(1).string("eksi").i64(-5).data,
        ByteWriter().i32(2).string("a").i64(Peer::maxClipFiles).string("b").i64(1).data,
        ByteWriter().i32(2).string("a").i64(1).data,  // an entry missing
        Bytes{1, 0},
    };
    for (const auto& b : bad) s.b.ch->send(Msg::clipFilesBegin, b);
    s.b.ch->send(Msg::clipFilesChunk, toBytes("abc"));
    s.b.ch->send(Msg::clipFilesEnd, Bytes{});
    x.sync.wait(s, 200);
    EXPECT_EQ(clipboard()->changeCount(), count);
    // The unfinished set made a folder, and went with it when abandoned.
    EXPECT_EQ(folders(), before);

    // A set with an empty file goes on with the next one.
    s.b.ch->send(Msg::clipFilesBegin, ByteWriter().i32(3).string("bos").i64(0).string("dolu").i64(4).string("son").i64(0).data);
    s.b.ch->send(Msg::clipFilesChunk, toBytes("veri"));
    s.b.ch->send(Msg::clipFilesEnd, Bytes{});
    ASSERT_TRUE(s.a.waitNote("3 dosya panoya alındı, yapıştırabilirsiniz."));
    const auto got = clipboard()->files();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(fs::file_size(got[0]), 0u);
    EXPECT_EQ(toString(readFile(got[1])), "veri");
    EXPECT_EQ(fs::path(got[2]).filename(), "son");
}

// A receive folder that is not private to this user is not used.
TEST(ClipboardFiles, FolderOpenToOthersIsRefused) {
    Synced x;
    x.sync.install(*x.s.a.peer);
    const fs::path root = fs::path(testHome()) / "run" / "Morvask-pano";
    fs::create_directories(root);
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    const long count = clipboard()->changeCount();
    x.s.b.ch->send(Msg::clipFilesBegin, ByteWriter().i32(1).string("a").i64(1).data);
    x.s.b.ch->send(Msg::clipFilesChunk, Bytes{1});
    x.s.b.ch->send(Msg::clipFilesEnd, Bytes{});
    x.sync.wait(x.s, 200);
    EXPECT_EQ(clipboard()->changeCount(), count);
    EXPECT_FALSE(Peer::clipFolderRoot());
    fs::permissions(root, fs::perms::owner_all);
    EXPECT_TRUE(Peer::clipFolderRoot());
}

// The sharing side's timer action polls every viewer unless view-only.
TEST(ClipboardTick, PollsEveryViewerUnlessViewOnly) {
    auto state = std::make_shared<SharingState>();
    Session s1(ui(), clipboard()), s2(ui(), clipboard());
    for (auto* s : {&s1, &s2}) {
        auto v = std::make_shared<HostViewer>();
        v->peer = s->a.peer;
        state->hostPeers.push_back(v);
    }
    clipboard()->setText("paylaşılan");
    state->viewOnly = true;
    clipboardTick(state);
    expectNothingSentBefore(s1, 200);
    expectNothingSentBefore(s2, 200);
    state->viewOnly = false;
    clipboardTick(state);
    EXPECT_EQ(toString(s1.next().payload), "paylaşılan");
    EXPECT_EQ(toString(s2.next().payload), "paylaşılan");
    const std::weak_ptr<SharingState> gone = std::make_shared<SharingState>();
    clipboardTick(gone);  // does nothing
}

namespace {

std::set<fs::path> setFolders() {
    std::set<fs::path> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(fs::path(testHome()) / "run" / "Morvask-pano", ec))
        if (e.is_directory()) out.insert(e.path());
    return out;
}

// Sets cut or overrun: the clipboard is untouched, nothing of the set stays
// (neither its complete files nor a temporary one), the user is told.
TEST(ClipboardFiles, CutSetsLeaveNoTemporaryFileAndSaySo) {
    struct Case {
        const char* what;
        bool dropAfter;  // the connection drops after the chunks, else clipFilesEnd
        std::vector<std::string> chunks;
        const char* reason;
    };
    const Case cases[] = {
        {"cut after its first file", true, {"abc", "de"}, "aktarım tamamlanmadan kesildi"},
        {"ended after its first file", false, {"abc", "de"}, "aktarım tamamlanmadan kesildi"},
        {"a chunk larger than its file", false, {"abcdef"}, "gönderen duyurduğundan fazla veri gönderdi"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const long count = clipboard()->changeCount();
        const auto before = setFolders();
        {
            Synced x;
            x.sync.install(*x.s.a.peer);
            auto& s = x.s;
            s.b.ch->send(Msg::clipFilesBegin, ByteWriter().i32(2).string("a").i64(3).string("b").i64(5).data);
            for (const auto& ch : c.chunks) s.b.ch->send(Msg::clipFilesChunk, toBytes(ch));
            if (c.dropAfter) {
                x.sync.wait(s, 200);
                s.b.ch->sock()->close();
            } else {
                s.b.ch->send(Msg::clipFilesEnd, Bytes{});
            }
            EXPECT_TRUE(s.a.waitNote(std::string("Panodaki dosyalar alınamadı (") + c.reason + ")."));
        }
        EXPECT_EQ(clipboard()->changeCount(), count);
        auto after = setFolders();
        for (const auto& f : before) after.erase(f);
        EXPECT_TRUE(after.empty()) << "an abandoned set's folder stays";
    }
}

// Bytes of every file under the clipboard folder, and the number of sets.
struct FolderUse {
    std::uintmax_t bytes = 0;
    std::size_t sets = 0;
};
FolderUse clipFolderUse() {
    FolderUse u;
    std::error_code ec;
    const fs::path root = fs::path(testHome()) / "run" / "Morvask-pano";
    for (auto& e : fs::directory_iterator(root, ec)) u.sets += e.is_directory();
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file()) u.bytes += it->file_size();
    return u;
}

// Ten 1 MiB sets in a row keep at most two sets in the folder; text that
// replaces the set on the clipboard removes it, and so does the end of the
// session.
TEST(ClipboardFiles, ReceivedSetsAreBoundedAndRemoved) {
    ASSERT_EQ(clipFolderUse().sets, 0u) << "sets of earlier sessions are left";
    const Bytes mib = pattern(1 << 20, 7);
    FolderUse most;
    {
        Synced x;
        x.sync.install(*x.s.a.peer);
        auto& s = x.s;
        for (int i = 0; i < 10; ++i) {
            const std::string name = "parca-" + std::to_string(i) + ".bin";
            s.b.ch->send(Msg::clipFilesBegin, ByteWriter().i32(1).string(name).i64(1 << 20).data);
            for (std::size_t at = 0; at < mib.size(); at += Peer::kChunk)
                s.b.ch->send(Msg::clipFilesChunk, std::span<const std::uint8_t>(mib.data() + at, Peer::kChunk));
            s.b.ch->send(Msg::clipFilesEnd, Bytes{});
            ASSERT_TRUE(pumpUntil([&] {
                const auto files = clipboard()->files();
                return files.size() == 1 && fs::path(files[0]).filename() == name;
            })) << name;
            const FolderUse u = clipFolderUse();
            most.bytes = std::max(most.bytes, u.bytes);
            most.sets = std::max(most.sets, u.sets);
        }
        EXPECT_LE(most.sets, ClipSets::kMaxSets);
        EXPECT_LE(most.bytes, ClipSets::kMaxSets * (1u << 20));
        EXPECT_EQ(clipFolderUse().sets, 1u) << "the set on the clipboard stays while the session runs";

        // Text from the other side replaces the set on the clipboard.
        s.b.ch->send(Msg::clip, toBytes("yerine metin"));
        ASSERT_TRUE(s.a.waitNote("Pano alındı (12 karakter)"));
        EXPECT_EQ(clipFolderUse().sets, 0u) << "a set replaced by text stays";

        // Another set, then the session ends.
        s.b.ch->send(Msg::clipFilesBegin, ByteWriter().i32(1).string("son.bin").i64(3).data);
        s.b.ch->send(Msg::clipFilesChunk, toBytes("abc"));
        s.b.ch->send(Msg::clipFilesEnd, Bytes{});
        // The note is the same as for the earlier sets: wait for this set on
        // the clipboard instead.
        ASSERT_TRUE(pumpUntil([&] {
            const auto files = clipboard()->files();
            return files.size() == 1 && fs::path(files[0]).filename() == "son.bin";
        }));
        EXPECT_EQ(clipFolderUse().sets, 1u);
    }
    const FolderUse after = clipFolderUse();
    EXPECT_EQ(after.sets, 0u) << "sets stay after the session ended";
    EXPECT_EQ(after.bytes, 0u);
}

// What is copied here replaces a received set on the clipboard: the set goes
// at the next poll.
TEST(ClipboardFiles, ALocalCopyRemovesTheReceivedSet) {
    Synced x;
    x.sync.install(*x.s.a.peer);
    auto& s = x.s;
    s.b.ch->send(Msg::clipFilesBegin, ByteWriter().i32(1).string("gelen.txt").i64(3).data);
    s.b.ch->send(Msg::clipFilesChunk, toBytes("abc"));
    s.b.ch->send(Msg::clipFilesEnd, Bytes{});
    ASSERT_TRUE(s.a.waitNote("1 dosya panoya alındı, yapıştırabilirsiniz."));
    ASSERT_EQ(clipFolderUse().sets, 1u);
    s.a.peer->pollClipboard();  // nothing changed: the set stays
    EXPECT_EQ(clipFolderUse().sets, 1u);
    copyOutside("yerel kopya");
    s.a.peer->pollClipboard();
    EXPECT_EQ(clipFolderUse().sets, 0u);
}

}  // namespace
