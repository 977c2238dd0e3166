/*
 * Builds a modal warning box on the stack, runs it and reports whether its accept button ended it.
 */
#include "viewer/old_handshake_question.h"

#include <QMessageBox>
#include <QPushButton>

#include "core/utf8.h"
#include "ui/plain_text.h"
#include "viewer/connect.h"

namespace morvask {

bool askOldHandshake(QWidget* parent, const std::string& target, QPointer<QMessageBox>* open) {
    QMessageBox box(parent);
    // A QPointer clears itself when the box is destroyed on return, so the caller's copy never
    // dangles.
    if (open) *open = &box;
    box.setObjectName(QStringLiteral("oldHandshakeBox"));
    box.setWindowTitle(QStringLiteral("Morvask"));
    box.setIcon(QMessageBox::Warning);
    box.setText(QString::fromUtf8(connect_text::kOldTitle));
    box.setInformativeText(QString::fromStdString(connect_text::oldQuestion(visibleText(target))));
    plainMessageBox(box);
    QPushButton* go = box.addButton(QString::fromUtf8(connect_text::kOldGo), QMessageBox::AcceptRole);
    QPushButton* cancel = box.addButton(QString::fromUtf8(connect_text::kOldCancel), QMessageBox::RejectRole);
    box.setDefaultButton(cancel);
    box.setEscapeButton(cancel);
    box.exec();
    // Comparing the button itself means that Escape, Cancel and an early close all give false.
    return box.clickedButton() == go;
}

}  // namespace morvask
