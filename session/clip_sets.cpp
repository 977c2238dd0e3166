/*
 * Tracks received sets together with their folders on disk. A set enters the list as arriving when
 * its folder is made, is marked complete once it is on the clipboard, and leaves through one
 * shared helper that removes folder and entry together. Public methods hold the lock while they
 * use the list, and the helper relies on that.
 */
#include "session/clip_sets.h"

#include <sys/stat.h>

#include <QUuid>
#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "session/peer.h"

namespace morvask {

template <class F>
void ClipSets::removeIf(F drop) {
    std::erase_if(sets_, [&](const Set& s) {
        if (!drop(s)) return false;
        std::error_code ec;
        std::filesystem::remove_all(s.dir, ec);
        return true;
    });
}

std::optional<std::string> ClipSets::begin(std::uint64_t owner) {
    const auto root = Peer::clipFolderRoot();
    if (!root) return std::nullopt;
    std::lock_guard g(m_);
    // An earlier set of this session that is still arriving is abandoned.
    removeIf([&](const Set& s) { return s.owner == owner && !s.complete; });
    while (sets_.size() >= kMaxSets) {
        // New sets go to the end of the list, so the first complete one is the oldest.
        const auto oldest = std::find_if(sets_.begin(), sets_.end(), [](const Set& s) { return s.complete; });
        if (oldest == sets_.end()) return std::nullopt;
        // A copy, because the removal moves elements while the predicate is still comparing.
        const std::string dir = oldest->dir;
        removeIf([&](const Set& s) { return s.dir == dir; });
    }
    for (int attempt = 0; attempt < 10; ++attempt) {
        const std::string dir =
            *root + "/" + QUuid::createUuid().toString(QUuid::WithoutBraces).left(8).toUpper().toStdString();
        // Fails on an existing folder, so two sets never share one; only a taken name earns
        // another try.
        if (::mkdir(dir.c_str(), 0700) == 0) {
            sets_.push_back({dir, owner, false});
            return dir;
        }
        if (errno != EEXIST) break;
    }
    return std::nullopt;
}

void ClipSets::onClipboard(const std::string& dir) {
    std::lock_guard g(m_);
    // Sets still arriving stay, whichever session owns them.
    removeIf([&](const Set& s) { return s.complete && s.dir != dir; });
    for (auto& s : sets_)
        if (s.dir == dir) s.complete = true;
}

void ClipSets::drop(const std::string& dir) {
    std::lock_guard g(m_);
    removeIf([&](const Set& s) { return s.dir == dir; });
}

void ClipSets::clipboardReplaced(const std::vector<std::string>& stillThere) {
    std::lock_guard g(m_);
    removeIf([&](const Set& s) {
        if (!s.complete) return false;
        // The slash keeps a folder "AB" from matching files under "ABC".
        const std::string prefix = s.dir + "/";
        // With no files given this is true, so every complete set goes.
        return std::none_of(stillThere.begin(), stillThere.end(),
                            [&](const std::string& p) { return p.rfind(prefix, 0) == 0; });
    });
}

void ClipSets::endSession(std::uint64_t owner) {
    std::lock_guard g(m_);
    removeIf([&](const Set& s) { return s.owner == owner; });
}

void ClipSets::removeAll() {
    std::lock_guard g(m_);
    removeIf([](const Set&) { return true; });
}

std::size_t ClipSets::count() {
    std::lock_guard g(m_);
    return sets_.size();
}

}  // namespace morvask
