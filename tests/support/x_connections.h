#pragma once
// The Unix-domain sockets this process holds open, by inode. Connections to
// a local X server are among them, so a set that stays the same across some
// work proves that the work opened and closed no display.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace morvask::test {

inline std::set<unsigned long> unixSocketsOfThisProcess() {
    std::set<unsigned long> unixInodes;
    std::ifstream net("/proc/net/unix");
    std::string line;
    std::getline(net, line);  // header
    while (std::getline(net, line)) {
        // Num RefCount Protocol Flags Type St Inode [Path]
        std::istringstream in(line);
        std::string field;
        unsigned long inode = 0;
        for (int i = 0; i < 6 && in >> field; ++i) {
        }
        if (in >> inode) unixInodes.insert(inode);
    }
    std::set<unsigned long> mine;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string target = std::filesystem::read_symlink(it->path(), ec).string();
        if (ec || target.rfind("socket:[", 0) != 0) continue;
        const unsigned long inode = std::stoul(target.substr(8));
        if (unixInodes.count(inode)) mine.insert(inode);
    }
    return mine;
}

}  // namespace morvask::test
