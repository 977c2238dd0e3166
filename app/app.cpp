/*
 * Carries the desktop program from construction to the end of its event loop. The constructor
 * creates the sharing engine but no window, and launch() then adds the widgets, the tray icon, the
 * clipboard poll and, in agent mode, the first share. User actions go from here to the engine or
 * to the connecting code, whose questions and display changes come back to methods such as
 * askApproval() and applyDisplay(). Dialogs run nested event loops, so quit() can arrive while one
 * is open; it sets quitting_ before anything else, and a question still open then counts as
 * refused.
 */
#include "app/app.h"

#include <QApplication>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWindow>

#include "app/connect_card.h"
#include "app/connect_ui_adapter.h"
#include "app/host_ui_adapter.h"
#include "app/launch_at_login.h"
#include "app/main_window.h"
#include "app/menus.h"
#include "app/relay_address.h"
#include "app/share_card.h"
#include "app/status_bar.h"
#include "app/tray_icon.h"
#include "core/ids.h"
#include "core/store.h"
#include "core/thread_owner.h"
#include "core/utf8.h"
#include "host/clipboard_tick.h"
#include "host/relay_slots.h"
#include "platform/clipboard.h"
#include "session/clip_sets.h"
#include "ui/brand.h"
#include "ui/plain_text.h"
#include "viewer/old_handshake_question.h"
#include "viewer/viewer_registry.h"

namespace morvask {

bool isAgentMode(const QStringList& args) { return args.contains(QStringLiteral("--agent")); }

App::App(const QStringList& args, AppOptions options)
    : agentMode_(isAgentMode(args)), options_(options), dispatch_(makeQtDispatch()),
      state_(std::make_shared<SharingState>()) {
    // Must exist before the engine, which receives it at creation. Whatever it delivers before
    // launch() finds the window parts still null, hence the tests in setShareButton, showPassword
    // and applyDisplay.
    hostUi_ = std::make_shared<WindowHostUi>(this, dispatch_);
    SharingOptions sharing;
    sharing.port = options_.port;
    sharing.relaySlots = options_.relaySlots;
    // A function rather than a value: each call reads the setting as stored at that moment.
    sharing.unattendedEnabled = [] { return Store::unattendedEnabled(); };
    sharing.canAskApproval = true;
    sharing.desktop = options_.desktop;
    // Borrowed pointers. Both objects are declared before engine_ in the class, so App releases
    // its reference to the engine while they still exist.
    sharing.threads = &threads_;
    sharing.clipSets = &clipSets_;
    // GNOME's clipboard goes through the compositor: a program that is not
    // focused cannot read the toolkit's clipboard on Wayland.
    std::shared_ptr<Clipboard> clipboard;
    if (options_.clipboardSync) clipboard = options_.desktop ? options_.desktop->clipboard() : nullptr;
    // The toolkit's clipboard serves when no desktop was given or the desktop has none of its own.
    // With clipboardSync off the engine gets a null clipboard.
    if (options_.clipboardSync && !clipboard) clipboard = makeQtClipboard();
    engine_ = SharingEngine::create(state_, hostUi_, dispatch_, clipboard, sharing);
}

App::~App() {
    // The tray icon was given window_, so it goes before the window does.
    tray_.reset();
    delete window_;  // owns the menu bar once built
    // Only without a window is the menu bar still App's to delete; otherwise the line above has
    // destroyed it, and this would be a second delete.
    if (!window_) delete menuBar_;
}

void App::launch() {
    // window_ is still null here, so the menus get a function that looks it up when called, not
    // the pointer itself.
    menuBar_ = makeMenuBar({.window = [this]() -> QWidget* { return window_; },
                            .editRelayAddress = [this] { editRelayAddress(); },
                            .quit = [this] { quit(); }});
    buildWindow();
    buildTray();
    window_->show();
    window_->raise();
    window_->activateWindow();
    // Written at once, not queued, so a status set during launch through setStatus() appears after
    // it and replaces it.
    statusBar_->showReady();
    if (options_.clipboardSync) {
        clipTimer_ = new QTimer(this);
        // The weak reference keeps the timer from extending the life of the sharing state.
        connect(clipTimer_, &QTimer::timeout, this,
                [weak = std::weak_ptr<SharingState>(state_)] { clipboardTick(weak); });
        clipTimer_->start(250);
    }
    if (agentMode_) {
        // A zero timer fires only once the event loop runs, after launch() has returned.
        QTimer::singleShot(0, this, [this] {
            // toggleShare() would stop a share that is already running, so it is called only when
            // there is none.
            if (!state_->sharing) toggleShare();
            minimiseWhenShown();
        });
    }
}

void App::minimiseWhenShown() {
    // A window manager minimises only a window it has mapped; the request
    // waits for the first exposure (at most two seconds).
    auto* wait = new QTimer(this);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Checks every 20 ms, so at most about 100 times before the deadline. After that the window is
    // minimised even if it was never exposed.
    connect(wait, &QTimer::timeout, this, [this, wait, until] {
        QWindow* w = window_->windowHandle();
        if ((w && w->isExposed()) || std::chrono::steady_clock::now() >= until) {
            // The timer is deleted later because this code runs inside its own signal; stopping it
            // keeps the minimising to a single time.
            wait->deleteLater();
            wait->stop();
            window_->showMinimized();
        }
    });
    wait->start(20);
}

// ---- services ---------------------------------------------------------------

void App::setStatus(const std::string& text) {
    // Queued even on this thread, so that calls from anywhere keep their order.
    QMetaObject::invokeMethod(
        this,
        [this, t = QString::fromStdString(visibleText(text))] {
            if (statusBar_) statusBar_->show(t);
        },
        Qt::QueuedConnection);
}

void App::setConnectEnabled(bool on) {
    // Queued with App as context, so a call still waiting when App is destroyed is dropped.
    QMetaObject::invokeMethod(
        this, [this, on] { if (connectCard_) connectCard_->setConnectEnabled(on); }, Qt::QueuedConnection);
}

void App::alert(const std::string& title, const std::string& text) {
    // exec() below blocks the caller in a nested event loop, so queued work, quit() included, can
    // run before this method returns.
    QMessageBox box(dialogParent());
    box.setWindowTitle(QStringLiteral("Morvask"));
    box.setIcon(QMessageBox::Warning);
    box.setText(QString::fromStdString(visibleLines(title)));
    box.setInformativeText(QString::fromStdString(visibleLines(text)));
    plainMessageBox(box);
    box.addButton(QStringLiteral("Tamam"), QMessageBox::AcceptRole);
    box.exec();
}

QWidget* App::dialogParent() const { return window_ && window_->isVisible() ? window_ : nullptr; }

void App::showWindow() {
    if (!window_ || quitting_) return;
    // Clears only the minimised bit and keeps the others, so a maximised window comes back
    // maximised.
    window_->setWindowState((window_->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void App::buildTray() {
    // tray_ stays null in this case, so its users test it first.
    if (!options_.tray || !QSystemTrayIcon::isSystemTrayAvailable()) return;
    tray_ = std::make_unique<TrayIcon>(window_->windowIcon(), window_,
                                       TrayActions{.showWindow = [this] { showWindow(); },
                                                   .toggleShare = [this] { toggleShare(); },
                                                   .quit = [this] { quit(); }});
}

// ---- quitting ----------------------------------------------------------------

void App::quit() {
    if (quitting_) return;
    // Set before the boxes are rejected: askApproval() and confirmOldHandshake() read it once
    // their dialogs return, and then answer false whatever was clicked.
    quitting_ = true;
    // An approval question still open is answered "no".
    if (approvalBox_) approvalBox_->reject();
    if (oldHandshakeBox_) oldHandshakeBox_->reject();
    if (clipTimer_) clipTimer_->stop();
    stopShare();
    viewers_.closeAll();
    threads_.close();
    engine_->close();
    // Attempts end now: in their connect, waiting for the relay or for the
    // host's answer.
    attempts_.abort();
    if (tray_) tray_->hide();
    if (window_) window_->hide();
    // Wait for the threads, the program's and then the sharing engine's,
    // while the loop keeps running: a session ending may still hand work to
    // this thread. The last thread to end says so.
    auto finish = [dispatch = dispatch_, self = QPointer<App>(this)] {
        // The callback may run on the last thread to end, so it only posts. The QPointer is
        // examined on the user-interface thread, where App may already be gone.
        dispatch->post([self] {
            if (self) self->finishQuit();
        });
    };
    // The engine is held weakly so that waiting does not keep it alive. If it is gone, there are
    // no engine threads left to wait for and quitting finishes directly.
    threads_.whenAllEnded([engine = std::weak_ptr<SharingEngine>(engine_), finish] {
        if (auto e = engine.lock())
            e->whenAllEnded(finish);
        else
            finish();
    });
    // The upper limit of the wait, 5000 ms. Both this timer and the callback above may reach
    // finishQuit(), which acts only on the first call.
    QTimer::singleShot(kQuitWait, this, [this] { finishQuit(); });
}

void App::finishQuit() {
    if (quitFinished_) return;
    quitFinished_ = true;
    // Received clipboard file sets cannot be pasted once the program is gone.
    clipSets_.removeAll();
    // Every loop ends, the modal ones included; main() returns 0.
    QCoreApplication::exit(0);
}

// ---- sharing ------------------------------------------------------------------

void App::toggleShare() {
    if (quitting_) return;
    // Blocks only starting; a share that is already running can still be stopped.
    if (options_.desktopUnsupported && !state_->sharing) {
        setStatus(kUnsupportedTitle);
        alert(kUnsupportedTitle, kUnsupportedText);
        return;
    }
    // Only informs the user: the engine is toggled next whether or not input control is available.
    if (!state_->sharing) requestPermissions();
    engine_->toggleShare();
}

void App::stopShare() {
    if (state_->sharing) engine_->stopShare();
}

void App::requestPermissions() {
    // Neither X11 nor GNOME's remote-desktop service asks a permission to
    // read the screen or post input; input control needs the XTEST
    // extension of the X display, or the GNOME service answering.
    const auto& desktop = engine_->desktop();
    if (desktop->inputAvailable()) return;
    setStatus(desktop->kind() == DesktopKind::gnome
                  ? "Uzaktan kontrol için: GNOME uzak masaüstü hizmetinin yanıt vermesi gerekir."
                  : "Uzaktan kontrol için: X ekranında XTEST eklentisinin açık olması gerekir.");
}

void App::setShareButton(bool sharing) {
    if (shareCard_) shareCard_->showSharing(sharing);
    if (tray_) tray_->showSharing(sharing);
}

void App::showPassword(const std::string& password) {
    if (shareCard_) shareCard_->showPassword(password);
}

void App::applyDisplay(const HostDisplayText& d) {
    if (!window_) return;
    // Title, status and session mark are optional, and an absent one leaves what is shown
    // unchanged. The kick button has no such case and is set on every call.
    if (d.title) window_->setWindowTitle(QString::fromStdString(*d.title));
    if (d.status) setStatus(*d.status);
    if (d.active) statusBar_->setSessionActive(*d.active);
    shareCard_->setKickEnabled(d.kickEnabled);
}

bool App::askApproval(const std::string& title, const std::string& question,
                      const std::function<bool()>& withdrawn) {
    showWindow();
    QMessageBox box(window_);
    // Lets quit() reject the box from inside the nested loop. The QPointer clears itself when the
    // box, a local, is destroyed.
    approvalBox_ = &box;
    box.setObjectName(QStringLiteral("approvalBox"));
    box.setWindowTitle(QStringLiteral("Morvask"));
    box.setIcon(QMessageBox::Question);
    box.setText(QString::fromStdString(title));
    box.setInformativeText(QString::fromStdString(visibleLines(question)));
    plainMessageBox(box);
    QPushButton* allow = box.addButton(QStringLiteral("İzin ver"), QMessageBox::AcceptRole);
    QPushButton* deny = box.addButton(QStringLiteral("Reddet"), QMessageBox::RejectRole);
    // Refusal is both the default and the escape button, so Enter, Escape or closing the box never
    // grants access by accident.
    box.setDefaultButton(deny);
    box.setEscapeButton(deny);
    // Declared after the box, so it is destroyed first and has left its parent by the time the box
    // deletes its children.
    QTimer watch(&box);
    if (withdrawn) {
        connect(&watch, &QTimer::timeout, &box, [&] {
            // Rejecting from code leaves no clicked button, so the result below is false, as with
            // a refusal.
            if (withdrawn()) box.reject();
        });
        watch.start(100);
    }
    box.exec();
    watch.stop();
    return !quitting_ && box.clickedButton() == allow;
}

bool App::confirmOldHandshake(const std::string& target) {
    showWindow();
    // The function is given the address of oldHandshakeBox_, through which quit() can close the
    // question.
    const bool go = askOldHandshake(window_, showId(target), &oldHandshakeBox_);
    return go && !quitting_;
}

// ---- connecting ---------------------------------------------------------------

void App::connectTo(const ConnectRequest& request) {
    // A set hook takes the request before any adapter or clipboard is created.
    if (connectHook) {
        connectHook(request);
        return;
    }
    if (!connectUi_) connectUi_ = std::make_shared<WindowConnectUi>(this, dispatch_);
    ConnectSettings settings;
    settings.dispatch = dispatch_;
    // Made once and kept, so later connections share the same clipboard object.
    if (!viewerClipboard_) viewerClipboard_ = makeQtClipboard();
    settings.clipboard = viewerClipboard_;
    settings.threads = &threads_;
    settings.attempts = &attempts_;
    settings.viewers = &viewers_;
    settings.clipSets = &clipSets_;
    morvask::connectClicked(request, connectUi_, settings);
}

// ---- relay server address ---------------------------------------------------

void App::editRelayAddress() {
    const auto chosen = askRelayAddress(window_, QString::fromStdString(Store::relayAddress()));
    if (!chosen) return;
    Store::setRelayAddress(chosen->toStdString());
    // Slots are parked only while sharing; otherwise the saved address waits for the next use.
    if (state_->sharing) reparkRelaySlots(*state_);
    // True when the variable is unset or empty. With a value it overrides the saved address for
    // this run, and the status says so instead of naming the new one.
    if (qEnvironmentVariableIsEmpty("MORVASK_RELAY"))
        setStatus("Relay sunucusu: " + chosen->toStdString());
    else
        setStatus("Relay adresi kaydedildi; bu çalışmada MORVASK_RELAY ortam değişkeni geçerli.");
}

}  // namespace morvask
