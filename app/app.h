#pragma once
// The desktop program's one controller: application state, the launch
// sequence, the main window's actions, unattended access, launch at login
// and quitting. The sharing engine (host/) does the sharing; App puts a
// window on it and reaches it through SharingEngine and SharingState.
//
// Threads: App lives on the user-interface thread and every method runs
// there, except those marked "any thread". The engine's threads reach the
// window only through WindowHostUi (host_ui_adapter.h), which holds App
// weakly and hops to this thread.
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
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/connect_request.h"
#include "platform/desktop.h"
#include "core/ids.h"
#include "host/sharing_engine.h"
#include "host/sharing_state.h"
#include "platform/dispatch.h"
#include "session/clip_sets.h"
#include "words/host_words.h"
#include "viewer/connect_attempts.h"
#include "viewer/viewer_registry.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QMenuBar;
class QMessageBox;
class QSystemTrayIcon;
class QTimer;

namespace morvask {

class FlatButton;
class FlippedView;
class MainWindow;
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

class App : public QObject {
public:
    static constexpr const char* kUnsupportedTitle = "Bu masaüstü henüz paylaşılamıyor";
    static constexpr const char* kUnsupportedText =
        "Bu Wayland oturumunda ekran paylaşımı henüz desteklenmiyor: Wayland'de şimdilik yalnızca GNOME "
        "masaüstü (Mutter'ın uzak masaüstü hizmetleri) paylaşılabiliyor. Başka bilgisayarlara bağlanmayı "
        "kullanmaya devam edebilirsiniz.";
    static constexpr std::chrono::milliseconds kQuitWait{5000};
    // Names the autostart entry (agent label + ".desktop").
    static constexpr const char* kAgentLabel = "com.orbatek.morvask";

    // `args` are the process's arguments, the program path included.
    explicit App(const QStringList& args, AppOptions options = {});
    ~App() override;

    // The launch sequence: menu, window, front, "Hazır.", clipboard poll, and
    // in agent mode sharing started and the window minimised right after.
    void launch();

    // ---- services for the other parts ------------------------------------
    // Any thread. Queued in call order; the last call wins.
    void setStatus(const std::string& text);
    // Any thread: enables or disables the connect button (while connecting).
    void setConnectEnabled(bool on);
    // A modal message box: message, informative text, one "Tamam" button.
    void alert(const std::string& title, const std::string& text);
    // Shows the main window, restores it from minimised and raises it.
    void showWindow();
    void quit();

    // Replaceable hooks for the connecting code and the address book (unset:
    // the viewer's connecting code and the address-book window).
    std::function<void(const ConnectRequest&)> connectHook;
    std::function<void(App&)> bookHook;
    // Closes every viewer-side session window (called by quit before the
    // wait for threads).
    std::function<void()> closeViewersHook;

    // ---- state -------------------------------------------------------------
    bool agentMode() const { return agentMode_; }
    const std::shared_ptr<SharingState>& state() const { return state_; }
    const std::shared_ptr<SharingEngine>& engine() const { return engine_; }
    // Every thread the program starts beside this one; joined when App goes.
    ThreadOwner& threads() { return threads_; }
    const std::shared_ptr<UiDispatch>& dispatch() const { return dispatch_; }
    bool quitting() const { return quitting_; }

    // ---- actions (the window's controls) -----------------------------------
    void toggleShare();
    void stopShare();
    void copyId();
    void copyPw();
    void copyText(const QString& text, const std::string& status);
    void pasteInto(QLineEdit* field);
    void pasteTarget();
    void pastePw();
    void formatTargetIfNeeded();
    void viewOnlyToggled();
    void connectClicked();
    void openBook();
    // Fills the connect card (the address book's choice): target, relay box,
    // password; the password field gets the focus.
    void fillConnectCard(const std::string& target, bool viaRelay, const std::string& password);

    // Unattended access and launch at login.
    void unattToggled();
    void setUnattPw();
    std::optional<std::string> askNewPassword();
    void setUnattChecked(bool on);
    void toggleLaunchAgent();
    static bool launchAgentInstalled();
    static QString agentEntryPath();
    void requestPermissions();
    // The relay address dialog; saving re-parks running relay slots.
    void editRelayAddress();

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
    void showPassword(const std::string& pw);

    // ---- widgets (built by buildWindow, absent before) --------------------
    MainWindow* window = nullptr;
    QMenuBar* menuBar = nullptr;
    FlippedView* statusBar = nullptr;
    QLabel* lblStatus = nullptr;
    QLineEdit* fId = nullptr;
    QLineEdit* fPw = nullptr;
    QLineEdit* fTarget = nullptr;
    QLineEdit* fTPw = nullptr;
    QCheckBox* chkUnatt = nullptr;
    QCheckBox* chkView = nullptr;
    QCheckBox* chkRelay = nullptr;
    FlatButton* btnShare = nullptr;
    FlatButton* btnKick = nullptr;
    FlatButton* btnConn = nullptr;
    FlatButton* btnAuto = nullptr;
    FlatButton* btnSetPw = nullptr;
    FlatButton* btnSendFile = nullptr;
    FlatButton* btnCopyId = nullptr;
    FlatButton* btnCopyPw = nullptr;
    FlatButton* btnPasteTarget = nullptr;
    FlatButton* btnPastePw = nullptr;
    FlatButton* btnBook = nullptr;
    QLabel* lblLocalIps = nullptr;

private:
    void buildMenu();
    void buildWindow();
    void buildTray();
    void minimiseWhenShown();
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
    QTimer* clipTimer_ = nullptr;
    QSystemTrayIcon* tray_ = nullptr;
    QPointer<QMessageBox> approvalBox_;
    QPointer<QMessageBox> oldHandshakeBox_;
    bool fmtBusy_ = false;
    bool unattBusy_ = false;
    bool quitting_ = false;
    bool quitFinished_ = false;
};

// True exactly when one argument equals "--agent".
bool isAgentMode(const QStringList& args);

}  // namespace morvask
