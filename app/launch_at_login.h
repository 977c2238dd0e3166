#pragma once
// Launch at login, as the user turns it on and off: the autostart entry
// (app/autostart.h) for this executable, named by kAgentLabel, and what the
// status bar's button and the status line then say.
//
// Threads: user-interface thread only.
#include <QString>

namespace morvask {

class Notices;
class StatusBar;

class LaunchAtLogin {
public:
    // Names the autostart entry (agent label + ".desktop").
    static constexpr const char* kAgentLabel = "com.orbatek.morvask";

    static bool installed();
    static QString entryPath();

    // Both must outlive this object.
    LaunchAtLogin(Notices& notices, StatusBar& bar);

    // Removes the entry when there is one, else writes it for this
    // executable; a failed write is an alert.
    void toggle();

private:
    Notices& notices_;
    StatusBar& bar_;
};

}  // namespace morvask
