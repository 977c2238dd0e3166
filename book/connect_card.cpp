/*
 * Passes the card's trimmed target to the address book and, when an entry comes back, writes it
 * into the card's widgets.
 */
#include "book/connect_card.h"

#include <QCheckBox>
#include <QLineEdit>

#include "book/book_controller.h"
#include "core/ids.h"

namespace morvask {

void fillConnectCard(const BookEntry& entry, QLineEdit* targetField, QLineEdit* passwordField, QCheckBox* viaRelayBox) {
    const std::string id = entry.id.toStdString();
    viaRelayBox->setChecked(isIdLike(id));
    targetField->setText(QString::fromStdString(showId(id)));
    if (const QString pw = Book::password(entry); !pw.isEmpty()) passwordField->setText(pw);
    passwordField->setFocus(Qt::OtherFocusReason);
}

QString bookSuggestion(const QString& target) {
    // isSpace() also accepts line breaks, so those are taken out again one by one.
    auto blank = [](QChar c) {
        return c.isSpace() && c != QLatin1Char('\n') && c != QLatin1Char('\r') && c != QChar(0x2028) &&
               c != QChar(0x2029) && c != QChar(0x0B) && c != QChar(0x0C) && c != QChar(0x85);
    };
    // Trims the ends only: two spaces, "12 34" and a tab give b = 2 and e = 7, so "12 34" is left.
    // All-blank text ends with b == e and an empty result.
    qsizetype b = 0, e = target.size();
    while (b < e && blank(target[b])) ++b;
    while (e > b && blank(target[e - 1])) --e;
    return target.mid(b, e - b);
}

bool openBook(QWidget* parent, QLineEdit* targetField, QLineEdit* passwordField, QCheckBox* viaRelayBox) {
    const auto chosen = BookController::pick(parent, bookSuggestion(targetField->text()));
    if (!chosen) return false;
    fillConnectCard(*chosen, targetField, passwordField, viaRelayBox);
    return true;
}

}  // namespace morvask
