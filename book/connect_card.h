#pragma once
// What the main window's book button does with the connect card: open the
// address book with the card's target as the suggestion for a new entry,
// and fill the card from the chosen entry. It never connects; the user
// still presses "Bağlan".
//
// Threads: user-interface thread only. The widgets belong to the caller.
#include <QString>

#include "book/book.h"

class QCheckBox;
class QLineEdit;
class QWidget;

namespace morvask {

// Fills the connect card from an entry: the relay box is checked exactly
// when the target is a machine ID, the target field shows the ID grouped
// (an address as stored), a stored password replaces the password field's
// text (without one the field keeps what it held), and the password field
// takes the keyboard focus.
void fillConnectCard(const BookEntry& entry, QLineEdit* targetField, QLineEdit* passwordField, QCheckBox* viaRelayBox);

// The target field's text trimmed of spaces and tabs (not line ends), as the
// address book proposes it for a new entry.
QString bookSuggestion(const QString& target);

// Opens the address book over `parent`; when an entry is chosen, fills the
// card with it and returns true. Closing the book leaves the card as it was.
bool openBook(QWidget* parent, QLineEdit* targetField, QLineEdit* passwordField, QCheckBox* viaRelayBox);

}  // namespace morvask
