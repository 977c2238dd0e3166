// Unattended access, launch at login and the permission check before sharing.
#include <QApplication>
#include <QCheckBox>
#include <QMessageBox>
#include <QPushButton>

#include "app/app.h"
#include "app/autostart.h"
#include "app/main_window.h"
#include "app/password_dialog.h"
#include "core/store.h"
#include "ui/flat_button.h"

namespace morvask {

void App::setUnattChecked(bool on) {
    unattBusy_ = true;
    chkUnatt->setChecked(on);
    unattBusy_ = false;
}

std::optional<std::string> App::askNewPassword() {
    NewPasswordDialog dlg(window && window->isVisible() ? window : nullptr);
    return dlg.ask();
}

void App::unattToggled() {
    if (unattBusy_) return;
    if (!chkUnatt->isChecked()) {
        Store::setUnattendedEnabled(false);
        setStatus("Katılımsız erişim kapatıldı.");
        return;
    }
    std::optional<std::string> pw = state_->unattPw.get();
    if (!pw) pw = askNewPassword();
    if (!pw) {
        setUnattChecked(false);
        return;
    }
    if (!Store::saveUnattendedPw(*pw)) {
        alert("Şifre anahtar zincirine kaydedilemedi.", "");
        setUnattChecked(false);
        return;
    }
    state_->unattPw.set(pw);
    Store::setUnattendedEnabled(true);
    setStatus("Katılımsız erişim AÇIK: sabit şifreyi bilen kişi onaysız bağlanabilir.");
    if (!launchAgentInstalled()) {
        QMessageBox box(window && window->isVisible() ? window : nullptr);
        box.setObjectName(QStringLiteral("autostartOffer"));
        box.setWindowTitle(QStringLiteral("Morvask"));
        box.setIcon(QMessageBox::Question);
        box.setText(QStringLiteral("Girişte otomatik başlatılsın mı?"));
        box.setInformativeText(
            QStringLiteral("Bilgisayar başında değilken erişebilmek için Morvask'in oturum açılınca kendiliğinden "
                           "çalışması gerekir. (Linux'ta masaüstü oturumu açılmadan, giriş ekranında erişim mümkün "
                           "değildir.)"));
        QPushButton* yes = box.addButton(QStringLiteral("Evet"), QMessageBox::YesRole);
        QPushButton* no = box.addButton(QStringLiteral("Hayır"), QMessageBox::NoRole);
        box.setDefaultButton(yes);
        box.setEscapeButton(no);
        box.exec();
        if (box.clickedButton() == yes) toggleLaunchAgent();
    }
}

void App::setUnattPw() {
    const auto pw = askNewPassword();
    if (!pw) return;
    if (!Store::saveUnattendedPw(*pw)) {
        alert("Şifre anahtar zincirine kaydedilemedi.", "");
        return;
    }
    state_->unattPw.set(pw);
    Store::setUnattendedEnabled(true);
    setUnattChecked(true);
    setStatus("Sabit şifre güncellendi, katılımsız erişim açık.");
}

QString App::agentEntryPath() { return autostart::entryPath(QString::fromLatin1(kAgentLabel)); }

bool App::launchAgentInstalled() { return autostart::installed(QString::fromLatin1(kAgentLabel)); }

void App::toggleLaunchAgent() {
    const QString label = QString::fromLatin1(kAgentLabel);
    if (launchAgentInstalled()) {
        autostart::remove(label);
        btnAuto->set(QStringLiteral("Girişte otomatik başlat"));
        setStatus("Otomatik başlatma kaldırıldı.");
        return;
    }
    const QString exe = QCoreApplication::applicationFilePath();
    if (exe.isEmpty()) return;
    if (!autostart::install(label, exe)) {
        alert("Otomatik başlatma ayarı yazılamadı.", "");
        return;
    }
    btnAuto->set(QStringLiteral("Otomatik başlatmayı kaldır"));
    setStatus("Oturum açılınca Morvask otomatik başlayacak (programı taşırsanız bu ayarı yeniden yapın).");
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

}  // namespace morvask
