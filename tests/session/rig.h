#pragma once
// A session on real loopback TCP: a Peer on one end, with its receive loop
// on a thread of its own, and on the other end either a raw keyed channel
// that the test drives record by record, or a second Peer.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "session/peer.h"
#include "tests/support/loopback.h"
#include "tests/support/qt_env.h"
#include "words/session_words.h"

namespace morvask::test {

// The notes a Peer showed, in the words the user reads.
struct Notes {
    std::vector<std::string> seen;  // user-interface thread only
    // An onInfo that records into `notes`.
    static auto recorder(std::shared_ptr<Notes> notes) {
        return [n = std::move(notes)](const SessionNote& note) { n->seen.push_back(sessionNoteText(note)); };
    }
    bool has(const std::string& text) const {
        for (const auto& s : seen)
            if (s == text) return true;
        return false;
    }
};

// The end of a session under test.
struct End {
    std::shared_ptr<SecureChannel> ch;
    std::shared_ptr<Peer> peer;
    std::shared_ptr<Notes> notes = std::make_shared<Notes>();
    std::thread loop;

    void start(std::shared_ptr<UiDispatch> ui, std::shared_ptr<Clipboard> clip, ThreadOwner& threads,
               ClipSets& clipSets) {
        peer = std::make_shared<Peer>(ch, std::move(ui), std::move(clip), threads, clipSets);
        peer->onInfo = Notes::recorder(notes);
        loop = std::thread([p = peer] { p->loop(); });
    }
    bool waitNote(const std::string& text) {
        return pumpUntil([&] { return notes->has(text); });
    }
    void stop() {
        if (peer) peer->close();
        ch->sock()->close();
        if (loop.joinable()) loop.join();
    }
};

struct Session {
    // The clipboard file sets of both ends, as one program's; before the
    // threads' owner, so that it outlives the Peers' threads.
    ClipSets clipSets;
    // So that it goes before clipSets and after the rest: it joins the
    // Peers' threads.
    ThreadOwner threads;
    SockPair p = loopbackPair();
    End a, b;  // a: the Peer under test; b: the other end

    // `peerB` false leaves b as a raw channel driven by the test.
    Session(std::shared_ptr<UiDispatch> ui, std::shared_ptr<Clipboard> clipA, bool peerB = false,
            std::shared_ptr<Clipboard> clipB = nullptr, bool startA = true) {
        a.ch = std::make_shared<SecureChannel>(p.a);
        b.ch = std::make_shared<SecureChannel>(p.b);
        const Bytes enc = SecureChannel::random(32), mac = SecureChannel::random(32);
        a.ch->setKeys(enc, mac);
        b.ch->setKeys(enc, mac);
        // A record the test waits for and never gets ends the wait with eof.
        p.b->setRecvTimeout(20);
        if (startA) a.start(ui, clipA, threads, clipSets);
        if (peerB) b.start(ui, clipB, threads, clipSets);
    }
    ~Session() {
        a.stop();
        b.stop();
    }
    // The next record on the raw end that is not a ping.
    SecureChannel::Record next() {
        for (;;) {
            auto r = b.ch->receive();
            if (r.type != 18) return r;
        }
    }
};

inline Bytes readFile(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

inline void writeFile(const std::filesystem::path& p, const Bytes& b) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline Bytes pattern(std::size_t n, std::uint32_t seed) {
    Bytes b(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<std::uint8_t>(x);
    }
    return b;
}

}  // namespace morvask::test
