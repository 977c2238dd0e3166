#pragma once
// Launch at login as an XDG autostart entry: a desktop entry file in
// $XDG_CONFIG_HOME/autostart (normally ~/.config/autostart) that starts the
// program once at login with "--agent". The desktop environment reads it at
// the next login; nothing running is told.
//
// Stateless; every call goes to the file system. User-interface thread (any
// thread would do, but the callers are the window's actions).
#include <QString>

namespace morvask::autostart {

// <config dir>/autostart/<label>.desktop
QString entryPath(const QString& label);
bool installed(const QString& label);
// The entry's text for this executable; empty when the path cannot be
// written as a desktop entry's Exec (a line break in it).
QString entryText(const QString& executable);
// Creates the folder (failures ignored) and writes the entry atomically;
// false when the executable is unusable or the write failed.
bool install(const QString& label, const QString& executable);
// Removes the entry; a failure is ignored.
void remove(const QString& label);

}  // namespace morvask::autostart
