/*
 * Builds the connect card and turns what is typed, pasted or chosen into a ConnectRequest. The
 * button and Enter in either field all end in connectClicked(), which hands the field contents to
 * the callback without checking them. Typing, pasting and fill() each lead to
 * formatTargetIfNeeded(), which groups a machine ID while the relay box is checked.
 */
#include "app/connect_card.h"

#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>

#include "app/card_widgets.h"
#include "book/connect_card.h"
#include "core/ids.h"
#include "ui/brand.h"
#include "ui/flat_button.h"
#include "ui/flipped_view.h"
#include "ui/widgets.h"

namespace morvask {

ConnectCard::ConnectCard(QWidget* content, QWidget* window, std::function<void(const ConnectRequest&)> connect)
    : window_(window), connect_(std::move(connect)) {
    FlippedView* card = makeCard(content, QStringLiteral("Uzak bilgisayara bağlan"), QStringLiteral("network"),
                                 QRect(356, 93, 332, 345));
    const LabelStyle caption{.color = Brand::secondaryLabel()};
    makeLabel(card, QStringLiteral("Hedef"), QRect(16, 52, 50, 16), caption);
    target_ = makeField(card, QRect(70, 48, 162, 24));
    target_->setObjectName(QStringLiteral("target"));
    target_->setPlaceholderText(QStringLiteral("ID veya IP[:port]"));
    // textEdited reports only the user's edits, not setText(), so pasteInto() and fill() call the
    // formatter themselves.
    QObject::connect(target_, &QLineEdit::textEdited, target_, [this] { formatTargetIfNeeded(); });
    pasteTarget_ = placeButton(new FlatButton({}, QStringLiteral("doc.on.clipboard"), 0, QSize(38, 24), card,
                                              [this] { pasteTarget(); }),
                               QPoint(236, 48), "pasteTarget");
    pasteTarget_->setToolTip(QStringLiteral("Yapıştır"));
    book_ = placeButton(new FlatButton({}, QStringLiteral("book"), 0, QSize(38, 24), card, [this] { openBook(); }),
                        QPoint(278, 48), "addressBook");
    book_->setToolTip(QStringLiteral("Adres defteri"));
    makeLabel(card, QStringLiteral("Şifre"), QRect(16, 84, 50, 16), caption);
    targetPassword_ = makeField(card, QRect(70, 80, 162, 24), {.secure = true});
    targetPassword_->setObjectName(QStringLiteral("targetPassword"));
    pastePassword_ = placeButton(new FlatButton({}, QStringLiteral("doc.on.clipboard"), 0, QSize(38, 24), card,
                                                [this] { pastePassword(); }),
                                 QPoint(236, 80), "pastePassword");
    pastePassword_->setToolTip(QStringLiteral("Yapıştır"));
    viaRelay_ = makeCheck(card, QStringLiteral("Sunucu üzerinden bağlan (ID ile)"), QRect(16, 120, 300, 20), "viaRelay");
    // Checked from the start, so the first target typed is already treated as a possible ID.
    viaRelay_->setChecked(true);
    connectButton_ = placeButton(new FlatButton(QStringLiteral("Bağlan"), QStringLiteral("arrow.right.circle"), 0,
                                                QSize(140, 34), card, [this] { connectClicked(); }),
                                 QPoint(16, 154), "connect");
    // The field is the connection's context object, so the connection ends with the widget. The
    // card itself must outlive its widgets, because the lambdas capture it.
    QObject::connect(target_, &QLineEdit::returnPressed, target_, [this] { connectClicked(); });
    QObject::connect(targetPassword_, &QLineEdit::returnPressed, targetPassword_, [this] { connectClicked(); });
    makeLabel(card,
              QStringLiteral("ID ve şifreyi girin. Bağlantı uçtan uca şifrelidir; karşı tarafta onay penceresi "
                             "çıkar. IP ile bağlanmak için kutunun işaretini kaldırıp IP[:port] yazın."),
              QRect(16, 204, 300, 60), {.size = 11, .color = Brand::gray(), .wrap = true});

    // Keyboard order: the connect card's fields first, then the sharing controls.
    QWidget::setTabOrder(target_, targetPassword_);
    QWidget::setTabOrder(targetPassword_, viaRelay_);
}

void ConnectCard::connectClicked() {
    // Enter in a field arrives here even while the button is off, so without this test a second
    // request could start during a connection attempt.
    if (!connectButton_->isEnabled()) return;
    connect_(ConnectRequest{target_->text().toStdString(), targetPassword_->text().toStdString(),
                            viaRelay_->isChecked()});
}

void ConnectCard::setConnectEnabled(bool enabled) { connectButton_->setButtonEnabled(enabled); }

void ConnectCard::pasteInto(QLineEdit* field) {
    // Trimming drops the spaces and line breaks that often come along with copied text, from a
    // password too. If nothing is left, the field keeps its content.
    const QString text = QGuiApplication::clipboard()->text().trimmed();
    if (text.isEmpty()) return;
    field->setText(text);
    // Passwords are never regrouped, only the target.
    if (field == target_) formatTargetIfNeeded();
}

void ConnectCard::pasteTarget() { pasteInto(target_); }
void ConnectCard::pastePassword() { pasteInto(targetPassword_); }

void ConnectCard::formatTargetIfNeeded() {
    // With the box unchecked the target may be an IP address, which has to stay as typed. The flag
    // stops the method from entering itself through its own setText() below.
    if (formattingTarget_ || !viaRelay_->isChecked()) return;
    const std::string text = target_->text().toStdString();
    if (!isIdLike(text)) return;
    const std::string formatted = formatId(text);
    // Text that is already grouped is left alone, which also leaves the cursor where the user put
    // it.
    if (formatted == text) return;
    formattingTarget_ = true;
    target_->setText(QString::fromStdString(formatted));
    // Regrouping can change the length of the text, so the cursor goes to the end of the new text.
    target_->setCursorPosition(target_->text().size());
    formattingTarget_ = false;
}

// Qualified because the member of the same name would otherwise hide the free function. The book
// gets the fields themselves.
void ConnectCard::openBook() { morvask::openBook(window_, target_, targetPassword_, viaRelay_); }

void ConnectCard::fill(const std::string& target, bool viaRelay, const std::string& password) {
    // The box is set before the formatter runs, since the formatter reads it: an ID given with
    // viaRelay false stays ungrouped.
    viaRelay_->setChecked(viaRelay);
    target_->setText(QString::fromStdString(target));
    formatTargetIfNeeded();
    targetPassword_->setText(QString::fromStdString(password));
    targetPassword_->setFocus();
}

void ConnectCard::focusTarget() { target_->setFocus(); }

}  // namespace morvask
