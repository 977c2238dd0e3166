#include "app/app.h"
#include "app/connect_ui_adapter.h"
#include "book/connect_card.h"
#include "viewer/viewer_registry.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWindow>
#include <cstdio>

#include "app/host_ui_adapter.h"
#include "app/main_window.h"
#include "app/relay_address.h"
#include "core/ids.h"
#include "core/store.h"
#include "core/thread_owner.h"
#include "core/utf8.h"
#include "host/clipboard_tick.h"
#include "host/relay_slots.h"
#include "platform/clipboard.h"
#include "session/clip_sets.h"
#include "ui/brand.h"
#include "ui/flat_button.h"
#include "ui/flipped_view.h"
#include "ui/plain_text.h"
#include "viewer/old_handshake_question.h"

namespace morvask {

namespace {

// With MORVASK_STATUS_LOG set, every status line shown is also written to
// standard error ("status: <text>"), so that a program driving the window
// from outside can read what the user reads. Status lines carry no secret.
void logStatus(const QString& text) {
    static const bool on = !qEnvironmentVariableIsEmpty("MORVASK_STATUS_LOG");
    if (!on) return;
    std::fprintf(stderr, "status: %s\n", text.toUtf8().constData());
    std::fflush(stderr);
}

}  // namespace

bool isAgentMode(const QStringList& args) { return args.contains(QStringLiteral("--agent")); }

App::App(const QStringList& args, AppOptions options)
    : agentMode_(isAgentMode(args)), options_(options), dispatch_(makeQtDispatch()),
      state_(std::make_shared<SharingState>()) {
    hostUi_ = std::make_shared<WindowHostUi>(this, dispatch_);
    SharingOptions so;
    so.port = options_.port;
    so.relaySlots = options_.relaySlots;
    so.unattendedEnabled = [] { return Store::unattendedEnabled(); };
    so.canAskApproval = true;
    so.desktop = options_.desktop;
    so.threads = &threads_;
    so.clipSets = &clipSets_;
    // GNOME's clipboard goes through the compositor: a program that is not
    // focused cannot read the toolkit's clipboard on Wayland.
    std::shared_ptr<Clipboard> clipboard;
    if (options_.clipboardSync) clipboard = options_.desktop ? options_.desktop->clipboard() : nullptr;
    if (options_.clipboardSync && !clipboard) clipboard = makeQtClipboard();
    engine_ = SharingEngine::create(state_, hostUi_, dispatch_, clipboard, so);
}

App::~App() {
    delete tray_;
    delete window;  // owns the menu bar once built
    if (!window) delete menuBar;
}

void App::launch() {
    buildMenu();
    buildWindow();
    buildTray();
    window->show();
    window->raise();
    window->activateWindow();
    lblStatus->setText(QStringLiteral("Hazır."));
    logStatus(lblStatus->text());
    if (options_.clipboardSync) {
        clipTimer_ = new QTimer(this);
        connect(clipTimer_, &QTimer::timeout, this,
                [weak = std::weak_ptr<SharingState>(state_)] { clipboardTick(weak); });
        clipTimer_->start(250);
    }
    if (agentMode_) {
        QTimer::singleShot(0, this, [this] {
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
    connect(wait, &QTimer::timeout, this, [this, wait, until] {
        QWindow* w = window->windowHandle();
        if ((w && w->isExposed()) || std::chrono::steady_clock::now() >= until) {
            wait->deleteLater();
            wait->stop();
            window->showMinimized();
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
            if (!lblStatus) return;
            const QFontMetrics fm(lblStatus->font());
            lblStatus->setText(fm.elidedText(t, Qt::ElideRight, lblStatus->width()));
            // A tooltip guesses whether its text is rich text; this one never is.
            lblStatus->setToolTip(fm.horizontalAdvance(t) > lblStatus->width() ? plainToolTip(t) : QString());
            lblStatus->setProperty("fullText", t);
            logStatus(t);
        },
        Qt::QueuedConnection);
}

void App::setConnectEnabled(bool on) {
    QMetaObject::invokeMethod(
        this, [this, on] { if (btnConn) btnConn->setButtonEnabled(on); }, Qt::QueuedConnection);
}

void App::alert(const std::string& title, const std::string& text) {
    QMessageBox box(window && window->isVisible() ? window : nullptr);
    box.setWindowTitle(QStringLiteral("Morvask"));
    box.setIcon(QMessageBox::Warning);
    box.setText(QString::fromStdString(visibleLines(title)));
    box.setInformativeText(QString::fromStdString(visibleLines(text)));
    plainMessageBox(box);
    box.addButton(QStringLiteral("Tamam"), QMessageBox::AcceptRole);
    box.exec();
}

void App::showWindow() {
    if (!window || quitting_) return;
    window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window->show();
    window->raise();
    window->activateWindow();
}

void App::buildTray() {
    if (!options_.tray || !QSystemTrayIcon::isSystemTrayAvailable()) return;
    tray_ = new QSystemTrayIcon(window->windowIcon());
    tray_->setToolTip(QStringLiteral("Morvask"));
    auto* menu = new QMenu(window);
    connect(menu->addAction(QStringLiteral("Göster")), &QAction::triggered, this, [this] { showWindow(); });
    QAction* share = menu->addAction(QStringLiteral("Paylaşımı Başlat"));
    share->setObjectName(QStringLiteral("trayShare"));
    connect(share, &QAction::triggered, this, [this] { toggleShare(); });
    menu->addSeparator();
    connect(menu->addAction(QStringLiteral("Çık")), &QAction::triggered, this, [this] { quit(); });
    tray_->setContextMenu(menu);
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        if (r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::DoubleClick) showWindow();
    });
    tray_->show();
}

// ---- quitting ----------------------------------------------------------------

void App::quit() {
    if (quitting_) return;
    quitting_ = true;
    // An approval question still open is answered "no".
    if (approvalBox_) approvalBox_->reject();
    if (oldHandshakeBox_) oldHandshakeBox_->reject();
    if (clipTimer_) clipTimer_->stop();
    stopShare();
    if (closeViewersHook)
        closeViewersHook();
    else
        viewers_.closeAll();
    threads_.close();
    engine_->close();
    // Attempts end now: in their connect, waiting for the relay or for the
    // host's answer.
    attempts_.abort();
    if (tray_) tray_->hide();
    if (window) window->hide();
    // Wait for the threads, the program's and then the sharing engine's,
    // while the loop keeps running: a session ending may still hand work to
    // this thread. The last thread to end says so.
    auto finish = [dispatch = dispatch_, self = QPointer<App>(this)] {
        dispatch->post([self] {
            if (self) self->finishQuit();
        });
    };
    threads_.whenAllEnded([engine = std::weak_ptr<SharingEngine>(engine_), finish] {
        if (auto e = engine.lock())
            e->whenAllEnded(finish);
        else
            finish();
    });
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
    if (options_.desktopUnsupported && !state_->sharing) {
        setStatus(kUnsupportedTitle);
        alert(kUnsupportedTitle, kUnsupportedText);
        return;
    }
    if (!state_->sharing) requestPermissions();
    engine_->toggleShare();
}

void App::stopShare() {
    if (state_->sharing) engine_->stopShare();
}

void App::setShareButton(bool sharing) {
    if (btnShare)
        btnShare->set(sharing ? QStringLiteral("Paylaşımı Durdur") : QStringLiteral("Paylaşımı Başlat"),
                      sharing ? QStringLiteral("stop.fill") : QStringLiteral("play.fill"));
    if (tray_ && tray_->contextMenu())
        if (auto* a = tray_->contextMenu()->findChild<QAction*>(QStringLiteral("trayShare")))
            a->setText(sharing ? QStringLiteral("Paylaşımı Durdur") : QStringLiteral("Paylaşımı Başlat"));
}

void App::showPassword(const std::string& pw) {
    if (fPw) fPw->setText(QString::fromStdString(pw));
}

void App::applyDisplay(const HostDisplayText& d) {
    if (!window) return;
    if (d.title) window->setWindowTitle(QString::fromStdString(*d.title));
    if (d.status) setStatus(*d.status);
    if (d.active) statusBar->setBackground(*d.active ? Brand::danger() : Brand::dark());
    btnKick->setButtonEnabled(d.kickEnabled);
}

bool App::askApproval(const std::string& title, const std::string& question,
                      const std::function<bool()>& withdrawn) {
    showWindow();
    QMessageBox box(window);
    approvalBox_ = &box;
    box.setObjectName(QStringLiteral("approvalBox"));
    box.setWindowTitle(QStringLiteral("Morvask"));
    box.setIcon(QMessageBox::Question);
    box.setText(QString::fromStdString(title));
    box.setInformativeText(QString::fromStdString(visibleLines(question)));
    plainMessageBox(box);
    QPushButton* allow = box.addButton(QStringLiteral("İzin ver"), QMessageBox::AcceptRole);
    QPushButton* deny = box.addButton(QStringLiteral("Reddet"), QMessageBox::RejectRole);
    box.setDefaultButton(deny);
    box.setEscapeButton(deny);
    QTimer watch(&box);
    if (withdrawn) {
        connect(&watch, &QTimer::timeout, &box, [&] {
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
    const bool go = askOldHandshake(window, showId(target), &oldHandshakeBox_);
    return go && !quitting_;
}

// ---- copy and paste ---------------------------------------------------------

void App::copyText(const QString& text, const std::string& status) {
    QClipboard* cb = QGuiApplication::clipboard();
    cb->clear();
    cb->setText(text);
    setStatus(status);
}

void App::copyId() {
    const std::string id = state_->relayId.get();
    copyText(QString::fromStdString(id.empty() ? std::string() : formatId(id)), "ID panoya kopyalandı.");
}

void App::copyPw() { copyText(QString::fromStdString(state_->curPw.get()), "Şifre panoya kopyalandı."); }

void App::pasteInto(QLineEdit* field) {
    const QString text = QGuiApplication::clipboard()->text().trimmed();
    if (text.isEmpty()) return;
    field->setText(text);
    if (field == fTarget) formatTargetIfNeeded();
}

void App::pasteTarget() { pasteInto(fTarget); }
void App::pastePw() { pasteInto(fTPw); }

void App::formatTargetIfNeeded() {
    if (fmtBusy_ || !chkRelay->isChecked()) return;
    const std::string text = fTarget->text().toStdString();
    if (!isIdLike(text)) return;
    const std::string formatted = formatId(text);
    if (formatted == text) return;
    fmtBusy_ = true;
    fTarget->setText(QString::fromStdString(formatted));
    fTarget->setCursorPosition(fTarget->text().size());
    fmtBusy_ = false;
}

void App::viewOnlyToggled() { state_->viewOnly = chkView->isChecked(); }

// ---- connecting and the address book ----------------------------------------

void App::connectClicked() {
    if (!btnConn->isEnabled()) return;
    ConnectRequest r{fTarget->text().toStdString(), fTPw->text().toStdString(), chkRelay->isChecked()};
    if (connectHook) {
        connectHook(r);
        return;
    }
    if (!connectUi_) connectUi_ = std::make_shared<WindowConnectUi>(this, dispatch_);
    ConnectSettings settings;
    settings.dispatch = dispatch_;
    if (!viewerClipboard_) viewerClipboard_ = makeQtClipboard();
    settings.clipboard = viewerClipboard_;
    settings.threads = &threads_;
    settings.attempts = &attempts_;
    settings.viewers = &viewers_;
    settings.clipSets = &clipSets_;
    morvask::connectClicked(r, connectUi_, settings);
}

void App::openBook() {
    if (bookHook) {
        bookHook(*this);
        return;
    }
    morvask::openBook(window, fTarget, fTPw, chkRelay);
}

void App::fillConnectCard(const std::string& target, bool viaRelay, const std::string& password) {
    chkRelay->setChecked(viaRelay);
    fTarget->setText(QString::fromStdString(target));
    formatTargetIfNeeded();
    fTPw->setText(QString::fromStdString(password));
    fTPw->setFocus();
}

// ---- relay server address ---------------------------------------------------

void App::editRelayAddress() {
    const auto chosen = askRelayAddress(window, QString::fromStdString(Store::relayAddress()));
    if (!chosen) return;
    Store::setRelayAddress(chosen->toStdString());
    if (state_->sharing) reparkRelaySlots(*state_);
    if (qEnvironmentVariableIsEmpty("MORVASK_RELAY"))
        setStatus("Relay sunucusu: " + chosen->toStdString());
    else
        setStatus("Relay adresi kaydedildi; bu çalışmada MORVASK_RELAY ortam değişkeni geçerli.");
}

}  // namespace morvask
