#pragma once
// The strip along the bottom of the main window: the status line on the
// left, the launch-at-login button on the right. Its background is dark,
// and red while a viewer is connected.
//
// The status line shows its text elided to its width, with the whole text
// as tooltip when cut, and keeps the whole text in the label's "fullText"
// property. With MORVASK_STATUS_LOG set, every text shown is also written to
// standard error ("status: <text>"), so that a program driving the window
// from outside can read what the user reads. Status lines carry no secret.
//
// Threads: user-interface thread only (App::setStatus hops here).
#include <QString>
#include <functional>

class QLabel;
class QWidget;

namespace morvask {

class FlatButton;
class FlippedView;

class StatusBar {
public:
    // Builds the strip at the bottom of `content`; the button says whether
    // launch at login is on and calls `launchAtLoginClicked`.
    StatusBar(QWidget* content, bool launchAtLoginOn, std::function<void()> launchAtLoginClicked);

    // "Hazır." as the program's first line.
    void showReady();
    void show(const QString& text);
    // Red while a viewer is connected, dark otherwise.
    void setSessionActive(bool active);
    // The button's text: what pressing it would do.
    void showLaunchAtLogin(bool on);

private:
    FlippedView* bar_ = nullptr;
    QLabel* status_ = nullptr;
    FlatButton* launchAtLogin_ = nullptr;
};

}  // namespace morvask
