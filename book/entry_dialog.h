#pragma once
// The small modal dialog that asks for an address-book entry: name, target
// (machine ID or address) and password, with "Kaydet" and "Vazgeç". On
// "Kaydet" the input is checked; a problem is shown in the dialog, which
// stays open with what was typed until the input is good or the user
// cancels.
//
// Threads: user-interface thread only; askEntry runs a nested modal loop.
#include <QDialog>
#include <QString>
#include <optional>

#include "book/book.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace morvask {

struct EntryAnswer {
    QString name;      // trimmed
    QString id;        // trimmed; an ID-like target without its spaces
    QString password;  // as typed
    bool operator==(const EntryAnswer&) const = default;
};

inline constexpr int kMaxNameLength = 60;  // user-perceived characters
inline constexpr int kMaxTargetLength = 64;
inline constexpr int kMaxPasswordLength = 128;

// The first problem of the input, in the order the user should fix it, as
// the text the dialog shows; nullopt when the input can be stored.
std::optional<QString> entryProblem(const QString& name, const QString& id, const QString& password);
// The input as stored: name and id trimmed, an ID-like id without spaces.
EntryAnswer normalisedEntry(const QString& name, const QString& id, const QString& password);

class EntryDialog : public QDialog {
public:
    // `existing` fills the fields (its target grouped when ID-like, its
    // stored password); without it the target field holds `suggest` as is.
    EntryDialog(QWidget* parent, const std::optional<BookEntry>& existing, const QString& suggest);

    // Set once "Kaydet" accepted good input.
    const std::optional<EntryAnswer>& answer() const { return answer_; }

    // "Yeni kayıt" or "Kaydı düzenle", shown in bold at the top.
    QString message() const;
    // For tests and the screenshot: the widgets a person would use.
    QLineEdit* nameField() const { return nameField_; }
    QLineEdit* idField() const { return idField_; }
    QLineEdit* passwordField() const { return passwordField_; }
    QLabel* problemLabel() const { return problemLabel_; }
    QPushButton* saveButton() const { return saveButton_; }
    QPushButton* cancelButton() const { return cancelButton_; }

private:
    void save();

    QLabel* messageLabel_;
    QLineEdit* nameField_;
    QLineEdit* idField_;
    QLineEdit* passwordField_;
    QLabel* problemLabel_;
    QPushButton* saveButton_;
    QPushButton* cancelButton_;
    std::optional<EntryAnswer> answer_;
};

// Runs the dialog modally; the answer, or nullopt when it was cancelled or
// closed.
std::optional<EntryAnswer> askEntry(QWidget* parent, const std::optional<BookEntry>& existing, const QString& suggest);

}  // namespace morvask
