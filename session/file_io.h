#pragma once
// Small file helpers shared by the session's file and clipboard transfers.
// Plain POSIX descriptors; every call may be made from any thread.
#include <cstddef>
#include <cstdint>
#include <string>

namespace morvask::fileio {

// The last path component, the way the sender names a file: trailing
// separators are ignored, so "a/b/" names "b".
std::string lastComponent(const std::string& path);
// Writes all n bytes; false on the first error (errno tells which).
bool writeAll(int fd, const std::uint8_t* p, std::size_t n);
// Reads up to n bytes, fewer only at the end of the file or on an error.
std::size_t readUpTo(int fd, std::uint8_t* p, std::size_t n);
// Closes fd when open and sets it to -1.
void closeFd(int& fd);
// Creates a new file, never following a link and never reusing an existing
// one, so a name can only ever produce a fresh file inside its folder.
int createNew(const std::string& path, int mode = 0644);
bool existsNoFollow(const std::string& path);
// The longest file name the file systems we write to can create.
inline constexpr std::size_t kMaxNameBytes = 255;
// A path in `dir` where nothing exists yet for an announced file name:
// "name", then "stem (1).ext", "stem (2).ext" ... (the stem shortened when
// the number would make the name longer than kMaxNameBytes). Only the
// name's last component is used and it can never leave `dir`; control
// characters become "_".
std::string uniquePath(const std::string& dir, const std::string& name);

}  // namespace morvask::fileio
