#pragma once
// The desktop program's root: it owns the program-wide objects (the thread
// owner, the viewer windows, the connection attempts, the sharing engine
// and its state, the user-interface dispatch), builds the main window from
// its parts and runs the launch sequence and quitting.
//
// The main window's parts each own their widgets:
//   app/status_bar.h       the status line and the launch-at-login button
//   app/share_card.h       "Bu bilgisayarı paylaş", unattended access
//   app/connect_card.h     "Uzak bilgisayara bağlan"
//   app/menus.h            the menu bar
//   app/tray_icon.h        the tray icon
//   app/launch_at_login.h  what the launch-at-login button does
// App hands them what they need by reference: itself as Notices, the
// sharing state and engine, and the actions that are the program's
// (starting and stopping sharing, connecting, quitting).
//
// Threads: App lives on the user-interface thread and every method runs
// there, except those marked "any thread". The engine's threads reach the
// window only through WindowHostUi (host_ui_adapter.h), the connecting
// threads through WindowConnectUi (connect_ui_adapter.h); both hold App
// weakly and hop to this thread.
//
// Order: construct, then launch() once the event loop can run; quit() ends
// sharing, closes viewer windows, ends the connection attempts and closes
// the thread owner and the engine's services; the event loop keeps running
// until the last thread of both has ended (it tells this thread), at most
// kQuitWait, and is then left with status 0. Destroying App joins every
// thread.
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "app/connect_request.h"
#include "app/notices.h"
#include "platform/desktop.h"
#include "core/ids.h"
#include "host/sharing_engine.h"
#include "host/sharing_state.h"
#include "platform/dispatch.h"
#include "session/clip_sets.h"
#include "words/host_words.h"
#include "viewer/connect_attempts.h"
#include "viewer/viewer_registry.h"

class QMenuBar;
class QMessageBox;
class QTimer;

namespace morvask {

class ConnectCard;
class LaunchAtLogin;
class MainWindow;
class ShareCard;
class StatusBar;
class TrayIcon;
class WindowHostUi;
class WindowConnectUi;

struct AppOptions {
    int port = kPort;                 // direct listener
    bool relaySlots = true;           // park slots at the relay while sharing
    bool clipboardSync = true;        // the sharing side's clipboard poll
    bool tray = true;                 // a tray icon where a system tray exists
    // The desktop that sharing shares (platform/desktop_choice.h); null:
    // X11 on DISPLAY, unless `desktopUnsupported`: then this session's
    // desktop cannot be shared (a Wayland compositor without GNOME's
    // remote-desktop services) and starting to share says so.
    std::shared_ptr<Desktop> desktop;
    bool desktopUnsupported = false;
};

class App : public QObject, public Notices {
public:
    static constexpr const char* kUnsupportedTitle = "Bu masaüstü henüz paylaşılamıyor";
    static constexpr const char* kUnsupportedText =
        "Bu Wayland oturumunda ekran paylaşımı henüz desteklenmiyor: Wayland'de şimdilik yalnızca GNOME "
        "masaüstü (Mutter'ın uzak masaüstü hizmetleri) paylaşılabiliyor. Başka bilgisayarlara bağlanmayı "
        "kullanmaya devam edebilirsiniz.";
    static constexpr std::chrono::milliseconds kQuitWait{5000};

    // `args` are the process's arguments, the program path included.
    explicit App(const QStringList& args, AppOptions options = {});
    ~App() override;

    // The launch sequence: menu, window, front, "Hazır.", clipboard poll, and
    // in agent mode sharing started and the window minimised right after.
    void launch();

    // ---- what the parts tell the user (Notices) ----------------------------
    // Any thread. Queued in call order; the last call wins.
    void setStatus(const std::string& text) override;
    void alert(const std::string& title, const std::string& text) override;
    QWidget* dialogParent() const override;

    // Any thread: enables or disables the connect button (while connecting).
    void setConnectEnabled(bool on);
    // Shows the main window, restores it from minimised and raises it.
    void showWindow();
    void quit();

    // ---- the program's actions (after launch) ------------------------------
    void toggleShare();
    void stopShare();
    // The relay address dialog; saving re-parks running relay slots.
    void editRelayAddress();

    // Replaces the connecting code for the connect card's requests (unset:
    // the viewer's connecting code).
    std::function<void(const ConnectRequest&)> connectHook;

    // ---- state -------------------------------------------------------------
    bool agentMode() const { return agentMode_; }
    const std::shared_ptr<SharingState>& state() const { return state_; }
    const std::shared_ptr<SharingEngine>& engine() const { return engine_; }
    // Every thread the program starts beside this one; joined when App goes.
    ThreadOwner& threads() { return threads_; }
    const std::shared_ptr<UiDispatch>& dispatch() const { return dispatch_; }
    bool quitting() const { return quitting_; }
    // The main window and its connect card; absent before launch.
    MainWindow* window() const { return window_; }
    ConnectCard& connectCard() { return *connectCard_; }

    // ---- what the adapters show --------------------------------------------
    // The question before the first handshake version is used with a
    // target (asked by the connecting code through WindowConnectUi).
    bool confirmOldHandshake(const std::string& target);
    // The approval question (asked by the engine through WindowHostUi); it
    // closes by itself, as a refusal, once `withdrawn` (asked every 100 ms
    // while it is open) returns true.
    bool askApproval(const std::string& title, const std::string& question,
                     const std::function<bool()>& withdrawn = {});
    void applyDisplay(const HostDisplayText& d);
    void setShareButton(bool sharing);
    void showPassword(const std::string& password);

private:
    void buildWindow();
    void buildTray();
    void minimiseWhenShown();
    void requestPermissions();
    // The connect card's request: to the hook, else to the viewer's
    // connecting code with this program's owner, attempts and windows.
    void connectTo(const ConnectRequest& request);
    void finishQuit();

    // The clipboard file sets received on either side; emptied when the
    // program stops. First: the sessions and their windows use it until
    // they are gone.
    ClipSets clipSets_;
    // The open viewer windows; quit closes them. Before threads_: the
    // windows' sessions run on its threads.
    ViewerRegistry viewers_;
    // The viewer's connection attempts not yet in a window; quit ends them.
    // Before threads_: the connecting threads use it until they are joined.
    ConnectAttempts attempts_;
    // Before the other members, so that it is destroyed after them: its
    // destructor joins the threads that still use them.
    ThreadOwner threads_;
    const bool agentMode_;
    const AppOptions options_;
    std::shared_ptr<UiDispatch> dispatch_;
    std::shared_ptr<SharingState> state_;
    std::shared_ptr<WindowHostUi> hostUi_;
    std::shared_ptr<WindowConnectUi> connectUi_;
    // The viewer sessions' clipboard, made at the first connection.
    std::shared_ptr<Clipboard> viewerClipboard_;
    std::shared_ptr<SharingEngine> engine_;

    // The window and its parts, built by launch. The widgets belong to the
    // window (the menu bar to App until the window takes it); the parts
    // only point at them, and go after the window.
    std::unique_ptr<StatusBar> statusBar_;
    std::unique_ptr<LaunchAtLogin> launchAtLogin_;
    std::unique_ptr<ShareCard> shareCard_;
    std::unique_ptr<ConnectCard> connectCard_;
    std::unique_ptr<TrayIcon> tray_;
    MainWindow* window_ = nullptr;
    QMenuBar* menuBar_ = nullptr;
    QTimer* clipTimer_ = nullptr;
    QPointer<QMessageBox> approvalBox_;
    QPointer<QMessageBox> oldHandshakeBox_;
    bool quitting_ = false;
    bool quitFinished_ = false;
};

// True exactly when one argument equals "--agent".
bool isAgentMode(const QStringList& args);

}  // namespace morvask
