#pragma once
// Small helpers of the address-book window tests: finding buttons, reading
// table columns, answering the entry dialog.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QWidget>

#include "book/entry_dialog.h"
#include "tests/book/modal_script.h"

namespace morvask::test {

inline QPushButton* buttonTitled(QWidget* w, const QString& title) {
    for (auto* b : w->findChildren<QPushButton*>())
        if (b->text().remove(QLatin1Char('&')) == title) return b;
    ADD_FAILURE() << "no button " << title.toStdString();
    return nullptr;
}

inline QStringList column(QTableWidget* t, int c) {
    QStringList out;
    for (int r = 0; r < t->rowCount(); ++r) out << (t->item(r, c) ? t->item(r, c)->text() : QString());
    return out;
}

inline int rowNamed(QTableWidget* t, const QString& name) { return static_cast<int>(column(t, 0).indexOf(name)); }

// Fills the entry dialog and presses "Kaydet".
inline ModalScript::Step fillEntry(QString name, QString id, QString pw) {
    return [=](QWidget* w) {
        auto* d = dynamic_cast<EntryDialog*>(w);
        ASSERT_NE(d, nullptr);
        d->nameField()->setText(name);
        d->idField()->setText(id);
        d->passwordField()->setText(pw);
        d->saveButton()->click();
    };
}

}  // namespace morvask::test
