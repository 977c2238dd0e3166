// The share card's unattended access: the box, "Şifre belirle", and the
// offer of launch at login once it is on.
#include <QCheckBox>
#include <QMessageBox>
#include <QPushButton>

#include "app/launch_at_login.h"
#include "app/notices.h"
#include "app/password_dialog.h"
#include "app/share_card.h"
#include "core/store.h"
#include "host/sharing_state.h"

namespace morvask {

// setChecked emits its signal before it returns, so the flag covers just that call and makes
// unattendedToggled ignore it.
void ShareCard::setUnattendedChecked(bool on) {
    settingUnattended_ = true;
    unattended_->setChecked(on);
    settingUnattended_ = false;
}

std::optional<std::string> ShareCard::askNewPassword() {
    NewPasswordDialog dlg(notices_.dialogParent());
    return dlg.ask();
}

// The setting is turned on last: a cancelled dialog or a failed save unchecks the box again and
// leaves the stored setting as it was.
void ShareCard::unattendedToggled() {
    if (settingUnattended_) return;
    if (!unattended_->isChecked()) {
        Store::setUnattendedEnabled(false);
        notices_.setStatus("Katılımsız erişim kapatıldı.");
        return;
    }
    // A password kept from an earlier time is used again without asking, so turning the box off
    // and on shows no dialog.
    std::optional<std::string> password = state_.unattendedPassword.get();
    if (!password) password = askNewPassword();
    if (!password) {
        setUnattendedChecked(false);
        return;
    }
    if (!Store::saveUnattendedPassword(*password)) {
        notices_.alert("Şifre anahtar zincirine kaydedilemedi.", "");
        setUnattendedChecked(false);
        return;
    }
    state_.unattendedPassword.set(password);
    Store::setUnattendedEnabled(true);
    notices_.setStatus("Katılımsız erişim AÇIK: sabit şifreyi bilen kişi onaysız bağlanabilir.");
    if (!LaunchAtLogin::installed()) offerLaunchAtLogin();
}

// Blocks until answered. Escape counts as no, Enter as yes.
void ShareCard::offerLaunchAtLogin() {
    QMessageBox box(notices_.dialogParent());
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
    // This call toggles, so it relies on the caller having found launch at login not installed.
    if (box.clickedButton() == yes) launchAtLogin_.toggle();
}

// Also turns unattended access on, whatever the box showed; cancelling changes nothing.
void ShareCard::setUnattendedPassword() {
    const auto password = askNewPassword();
    if (!password) return;
    if (!Store::saveUnattendedPassword(*password)) {
        notices_.alert("Şifre anahtar zincirine kaydedilemedi.", "");
        return;
    }
    state_.unattendedPassword.set(password);
    Store::setUnattendedEnabled(true);
    // A plain setChecked would run unattendedToggled, which would save the password a second time
    // and might offer launch at login.
    setUnattendedChecked(true);
    notices_.setStatus("Sabit şifre güncellendi, katılımsız erişim açık.");
}

}  // namespace morvask
