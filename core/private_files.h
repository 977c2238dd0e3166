#pragma once
// Folders and files that only this user may read: the data folder (machine
// ID, address book, handshake memory) and the settings folder. Folders are
// made with mode 0700 (with every missing parent, as the XDG base directory
// rules ask) and files are written 0600; a folder or file of ours that is
// open to others is narrowed when the program next uses or writes it.
//
// Threads: any; no state.
#include <string>

namespace morvask::privatefs {

// Creates `path` and each missing parent with mode 0700, and narrows `path`
// itself to 0700 when it exists with wider permissions (parents that
// existed are left alone). False when it is not a folder afterwards.
bool makeDir(const std::string& path);
// Narrows an existing file to 0600; nothing when it does not exist.
void narrowFile(const std::string& path);
// Creates an empty file with mode 0600 when none exists, else narrows it:
// for writers that keep the permissions of the file they replace (QSaveFile,
// QSettings).
void prepareFile(const std::string& path);

}  // namespace morvask::privatefs
