#pragma once
// The tray icon, where a system tray exists: its tooltip is "Morvask", a
// click or double click shows the main window, and its menu offers
// "Göster", starting or stopping sharing, and "Çık".
//
// Threads: user-interface thread only.
#include <functional>

class QAction;
class QIcon;
class QSystemTrayIcon;
class QWidget;

namespace morvask {

struct TrayActions {
    std::function<void()> showWindow;
    std::function<void()> toggleShare;
    std::function<void()> quit;
};

class TrayIcon {
public:
    // Shows the icon; its menu belongs to `window`.
    TrayIcon(const QIcon& icon, QWidget* window, TrayActions actions);
    ~TrayIcon();
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    // The menu's share entry follows whether sharing is on.
    void showSharing(bool sharing);
    void hide();

private:
    QSystemTrayIcon* icon_ = nullptr;  // owned
    QAction* share_ = nullptr;
};

}  // namespace morvask
