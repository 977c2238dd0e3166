#pragma once
// The question asked before a password proof would go out over the first
// handshake version (VUR1): the host offered only that version and the user
// has not agreed to it for this target yet. A recorded or intercepted VUR1
// exchange lets the password be guessed offline, so the user decides;
// "Vazgeç" is the default button and Escape's, "Bağlan" goes on.
//
// Threads: user-interface thread only; modal, returns once answered.
#include <QPointer>
#include <string>

class QMessageBox;
class QWidget;

namespace morvask {

// True only when the user pressed "Bağlan". While the box is open, `open`
// (when given) points at it, so that its owner can close it early (a
// closed box counts as "Vazgeç").
bool askOldHandshake(QWidget* parent, const std::string& target, QPointer<QMessageBox>* open = nullptr);

}  // namespace morvask
