/*
 * Makes folders and files with owner-only modes, and takes the permissions of group and others off
 * existing ones that belong to the effective user.
 */
#include "core/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace morvask::privatefs {

bool makeDir(const std::string& path) {
    if (path.empty()) return false;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        const std::size_t slash = path.find_last_of('/');
        // For "/a/b/c" with only "/a" present, this makes "/a/b" first. A failure here shows up in
        // the mkdir below.
        if (slash != std::string::npos && slash > 0) makeDir(path.substr(0, slash));
        // Another thread or process may make the folder after the first stat, so EEXIST passes and
        // the second stat decides.
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (::stat(path.c_str(), &st) != 0) return false;
    }
    if (!S_ISDIR(st.st_mode)) return false;
    if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) ::chmod(path.c_str(), st.st_mode & 0700);
    return true;
}

void narrowFile(const std::string& path) {
    struct stat st;
    // lstat does not follow a symbolic link, so a link is left alone.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0 && st.st_uid == ::geteuid())
        ::chmod(path.c_str(), 0600);
}

void prepareFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return;
    }
    narrowFile(path);
}

}  // namespace morvask::privatefs
