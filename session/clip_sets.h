#pragma once
// The clipboard file sets this process has received, each in a folder of
// its own inside <runtime dir>/Morvask-pano: a RAM disk shared with other
// programs, so the sets are kept to a bounded number and removed as soon as
// nobody can paste them any more:
//   - an abandoned set (cut off, failed, or followed by a new clipFilesBegin of
//     the same session) at once;
//   - a complete set when a newer set or text replaces it on the
//     clipboard, when the session that received it ends, and when the
//     program stops.
// At most kMaxSets sets exist at once: a new set first removes the oldest
// complete ones, and is refused when the others are all still arriving.
//
// Ownership: one per program, at its root (the desktop program's App, the
// headless host's main; a sharing engine given none keeps one of its own),
// handed to every Peer of that program, on both sides, so that the bound
// holds for the whole program. It must outlive those Peers. Dropping it
// removes nothing: the program calls removeAll when it stops.
//
// Threads: every method from any thread (one lock).
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace morvask {

class ClipSets {
public:
    static constexpr std::size_t kMaxSets = 2;

    // A number for a new session of this program, never handed out before
    // by this object: the `owner` its sets are kept under (and how the
    // Peers that share a clipboard tell their writes apart).
    std::uint64_t newSession() { return ++sessions_; }

    // A new private folder, under Peer::clipFolderRoot() (checked to be
    // private to this user at every new set), for a set that session
    // `owner` starts to receive; absent when it cannot be made or kMaxSets
    // sets are arriving.
    std::optional<std::string> begin(std::uint64_t owner);
    // The set in `dir` is complete and now on the clipboard: the other
    // complete sets are removed.
    void onClipboard(const std::string& dir);
    // The set in `dir` is abandoned: removed.
    void drop(const std::string& dir);
    // Something else now holds the clipboard: complete sets are removed.
    // `stillThere` names files the clipboard holds (a set among them stays).
    void clipboardReplaced(const std::vector<std::string>& stillThere = {});
    // The session ended: its sets are removed.
    void endSession(std::uint64_t owner);
    // The program stops: every set is removed.
    void removeAll();
    std::size_t count();

private:
    struct Set {
        std::string dir;
        std::uint64_t owner = 0;
        bool complete = false;
    };
    // Removes the sets that `drop` selects; under m_.
    template <class F>
    void removeIf(F drop);

    std::atomic<std::uint64_t> sessions_{0};
    std::mutex m_;
    std::vector<Set> sets_;
};

}  // namespace morvask
