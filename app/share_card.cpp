/*
 * Builds the card for sharing this computer and passes its clicks on to the engine, the shared
 * state or the toggleShare callback. The ID and password fields are filled from state_ once,
 * during construction, so the state must hold its values before the card is made. Later changes
 * are pushed in through showSharing, showPassword and setKickEnabled. The copy buttons read state_
 * afresh rather than the fields.
 */
#include "app/share_card.h"

#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>

#include "app/card_widgets.h"
#include "app/notices.h"
#include "core/ids.h"
#include "core/store.h"
#include "host/local_ips.h"
#include "host/sharing_engine.h"
#include "host/sharing_state.h"
#include "ui/brand.h"
#include "ui/flat_button.h"
#include "ui/flipped_view.h"
#include "ui/widgets.h"

namespace morvask {

// Keeps references to the notices, state, engine and launch-at-login objects, so these must
// outlive the card. The button lambdas capture a plain this, so the card in turn must outlive any
// click on its widgets.
ShareCard::ShareCard(QWidget* content, Notices& notices, SharingState& state, SharingEngine& engine,
                     LaunchAtLogin& launchAtLogin, std::function<void()> toggleShare)
    : notices_(notices), state_(state), engine_(engine), launchAtLogin_(launchAtLogin),
      toggleShare_(std::move(toggleShare)) {
    FlippedView* card = makeCard(content, QStringLiteral("Bu bilgisayarı paylaş"), QStringLiteral("display"),
                                 QRect(12, 93, 332, 345));
    const LabelStyle caption{.color = Brand::secondaryLabel()};
    makeLabel(card, QStringLiteral("Yerel IP"), QRect(16, 50, 70, 16), caption);
    localAddresses_ = makeLabel(card, QString::fromStdString(localIPs()), QRect(92, 50, 224, 16));
    localAddresses_->setObjectName(QStringLiteral("localAddresses"));
    // The label is 224 pixels wide; the tooltip gives the whole text when it doesn't fit.
    localAddresses_->setToolTip(localAddresses_->text());
    makeLabel(card, QStringLiteral("Sizin ID"), QRect(16, 82, 70, 16), caption);
    machineId_ = makeField(card, QRect(92, 78, 178, 24), {.readonly = true},
                           QString::fromStdString(formatId(state_.relayId.get())));
    machineId_->setObjectName(QStringLiteral("machineId"));
    copyId_ = placeButton(new FlatButton({}, QStringLiteral("doc.on.doc"), 0, QSize(38, 24), card,
                                         [this] { copyId(); }),
                          QPoint(278, 78), "copyId");
    copyId_->setToolTip(QStringLiteral("ID'yi kopyala"));
    makeLabel(card, QStringLiteral("Şifre"), QRect(16, 114, 70, 16), caption);
    password_ = makeField(card, QRect(92, 110, 178, 24), {.readonly = true},
                          QString::fromStdString(state_.oneTimePassword.get()));
    password_->setObjectName(QStringLiteral("password"));
    copyPassword_ = placeButton(new FlatButton({}, QStringLiteral("doc.on.doc"), 0, QSize(38, 24), card,
                                               [this] { copyPassword(); }),
                                QPoint(278, 110), "copyPassword");
    copyPassword_->setToolTip(QStringLiteral("Şifreyi kopyala"));
    unattended_ = makeCheck(card, QStringLiteral("Katılımsız erişim"), QRect(16, 150, 150, 20), "unattended");
    // Both conditions are needed: with the setting stored as on but no password present, the box
    // starts unchecked.
    unattended_->setChecked(Store::unattendedEnabled() && state_.unattendedPassword.get().has_value());
    // clicked fires on the user's action but not on setChecked, so code can correct the box
    // without running unattendedToggled again.
    QObject::connect(unattended_, &QCheckBox::clicked, unattended_, [this] { unattendedToggled(); });
    setUnattendedPassword_ = placeButton(new FlatButton(QStringLiteral("Şifre belirle"), QStringLiteral("key"), 1,
                                                        QSize(130, 26), card, [this] { setUnattendedPassword(); }),
                                         QPoint(186, 147), "setUnattendedPassword");
    viewOnly_ = makeCheck(card, QStringLiteral("Sadece izleme (fare/klavye kontrolü kapalı)"), QRect(16, 180, 300, 20),
                          "viewOnly");
    // toggled, unlike clicked, also fires when code changes the box, so state_.viewOnly follows
    // either kind of change.
    QObject::connect(viewOnly_, &QCheckBox::toggled, viewOnly_, [this] { viewOnlyToggled(); });
    // The click only calls toggleShare_ and leaves the caption alone. The caption changes when
    // showSharing is called, so a start that doesn't happen need not be undone here.
    share_ = placeButton(new FlatButton(QStringLiteral("Paylaşımı Başlat"), QStringLiteral("play.fill"), 0,
                                        QSize(150, 34), card, [this] { toggleShare_(); }),
                         QPoint(16, 214), "share");
    kick_ = placeButton(new FlatButton(QStringLiteral("Bağlantıyı Kes"), QStringLiteral("xmark.circle"), 2,
                                       QSize(140, 34), card, [this] { engine_.kickHost(); }),
                        QPoint(174, 214), "kick");
    // Starts disabled and stays so until setKickEnabled(true) is called.
    kick_->setButtonEnabled(false);
    sendFile_ = placeButton(new FlatButton(QStringLiteral("Dosya Gönder"), QStringLiteral("square.and.arrow.up"), 1,
                                           QSize(150, 34), card, [this] { engine_.sendFileHost(); }),
                            QPoint(16, 256), "sendFile");
}

// Caption and icon are set in one call, so the button offers the action opposite to the current
// state: stop while sharing, start otherwise.
void ShareCard::showSharing(bool sharing) {
    share_->set(sharing ? QStringLiteral("Paylaşımı Durdur") : QStringLiteral("Paylaşımı Başlat"),
                sharing ? QStringLiteral("stop.fill") : QStringLiteral("play.fill"));
}

// Changes the field alone. copyPassword reads state_.oneTimePassword, so that value must be
// updated as well, or the copied password would differ from the one on display.
void ShareCard::showPassword(const std::string& password) { password_->setText(QString::fromStdString(password)); }

void ShareCard::setKickEnabled(bool enabled) { kick_->setButtonEnabled(enabled); }

// Writes the default clipboard mode, not the X11 selection that a middle click pastes. The status
// line is set last, after the text has been handed over.
void ShareCard::copyText(const QString& text, const std::string& status) {
    QClipboard* cb = QGuiApplication::clipboard();
    cb->clear();
    cb->setText(text);
    notices_.setStatus(status);
}

// Copies the ID in the formatId form, the same as the field shows, not the raw value. An empty ID
// skips the formatting.
void ShareCard::copyId() {
    const std::string id = state_.relayId.get();
    copyText(QString::fromStdString(id.empty() ? std::string() : formatId(id)), "ID panoya kopyalandı.");
}

void ShareCard::copyPassword() {
    copyText(QString::fromStdString(state_.oneTimePassword.get()), "Şifre panoya kopyalandı.");
}

void ShareCard::viewOnlyToggled() { state_.viewOnly = viewOnly_->isChecked(); }

}  // namespace morvask
