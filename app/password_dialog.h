#pragma once
// The dialog that asks for a new unattended password: message, informative
// text, a 300 x 64 accessory with "Şifre" and "Tekrar" masked fields, and
// the buttons "Kaydet" (default) and "Vazgeç".
//
// Threads: user-interface thread only.
#include <QDialog>
#include <optional>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;

namespace morvask {

class NewPasswordDialog : public QDialog {
public:
    explicit NewPasswordDialog(QWidget* parent = nullptr);

    // Runs the dialog until two equal entries of at least 8 user-perceived
    // characters are saved (returned unchanged, no trimming) or it is
    // cancelled (absent). A rule broken replaces the informative text and
    // keeps the entries.
    std::optional<std::string> ask();

    QLabel* info = nullptr;
    QLineEdit* first = nullptr;
    QLineEdit* second = nullptr;
    QPushButton* save = nullptr;
    QPushButton* cancel = nullptr;
};

// User-perceived characters (grapheme clusters), not bytes or code units.
int perceivedLength(const QString& text);

}  // namespace morvask
