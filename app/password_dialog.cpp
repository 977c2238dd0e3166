/*
 * Builds the password dialog and runs it until the entries pass or the user gives up. The buttons
 * merely end one run of exec; the rules are checked afterwards in ask, which shows the same dialog
 * again when one is broken. The entries therefore survive a refusal, since the fields are not
 * rebuilt or cleared.
 */
#include "app/password_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>

#include "ui/brand.h"
#include "ui/widgets.h"

namespace morvask {

// Steps from one grapheme boundary to the next until toNextBoundary returns -1. For "ab" the
// boundaries are 1 and 2, giving 2; "e" followed by a combining accent is two code units but
// counts once. Empty text gives 0.
int perceivedLength(const QString& text) {
    QTextBoundaryFinder f(QTextBoundaryFinder::Grapheme, text);
    int n = 0;
    while (f.toNextBoundary() > 0) ++n;
    return n;
}

NewPasswordDialog::NewPasswordDialog(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("newPasswordDialog"));
    setWindowTitle(QStringLiteral("Sabit şifre belirle"));
    setModal(true);
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(20, 18, 20, 16);
    outer->setSpacing(16);
    auto* icon = new QLabel(this);
    if (Brand::mark()) icon->setPixmap(QPixmap::fromImage(Brand::mark()->scaled(48, 48, Qt::KeepAspectRatio,
                                                                                 Qt::SmoothTransformation)));
    icon->setAlignment(Qt::AlignTop);
    outer->addWidget(icon, 0, Qt::AlignTop);

    auto* col = new QVBoxLayout();
    col->setSpacing(8);
    auto* msg = new QLabel(QStringLiteral("Sabit şifre belirle"), this);
    QFont bold = msg->font();
    bold.setBold(true);
    bold.setPixelSize(14);
    msg->setFont(bold);
    info = new QLabel(QStringLiteral("Bilgisayar başında değilken bu şifreyi bilen kişi, onay penceresi çıkmadan "
                                     "bağlanabilir. En az 8 karakterli, tahmin edilmesi zor bir şifre seçin."),
                      this);
    info->setObjectName(QStringLiteral("info"));
    info->setWordWrap(true);
    info->setFixedWidth(300);
    info->setMinimumHeight(48);
    col->addWidget(msg);
    col->addWidget(info);

    auto* accessory = new QWidget(this);
    accessory->setFixedSize(300, 64);
    makeLabel(accessory, QStringLiteral("Şifre"), QRect(0, 8, 64, 18));
    first = makeField(accessory, QRect(70, 4, 230, 24), {.secure = true});
    first->setObjectName(QStringLiteral("first"));
    makeLabel(accessory, QStringLiteral("Tekrar"), QRect(0, 40, 64, 18));
    second = makeField(accessory, QRect(70, 36, 230, 24), {.secure = true});
    second->setObjectName(QStringLiteral("second"));
    col->addWidget(accessory);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    cancel = new QPushButton(QStringLiteral("Vazgeç"), this);
    save = new QPushButton(QStringLiteral("Kaydet"), this);
    // Enter saves. With autoDefault off, the cancel button does not become the default when it
    // gets the focus, so Enter still means "Kaydet" there.
    save->setDefault(true);
    save->setAutoDefault(true);
    cancel->setAutoDefault(false);
    buttons->addWidget(cancel);
    buttons->addWidget(save);
    col->addLayout(buttons);
    outer->addLayout(col);

    // Connected straight to accept, without a check: an accepted dialog is not yet a valid
    // password, so callers should use ask rather than exec.
    connect(save, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    first->setFocus();
}

std::optional<std::string> NewPasswordDialog::ask() {
    // Each pass shows the same widgets again, with the informative text set by the pass before. A
    // second call of ask on one object likewise starts with whatever the fields still hold.
    for (;;) {
        first->setFocus();
        if (exec() != QDialog::Accepted) return std::nullopt;
        const QString a = first->text();
        // Four emoji of two code units each have size() 8 but count as 4 here, so they are
        // refused.
        if (perceivedLength(a) < 8) {
            info->setText(QStringLiteral("Şifre en az 8 karakter olmalı."));
            continue;
        }
        // Length comes first, so "abc" and "abd" get the length message, not this one. The
        // comparison is by code units: an accented letter and its decomposed form differ even if
        // they look alike.
        if (a != second->text()) {
            info->setText(QStringLiteral("Şifreler aynı değil."));
            continue;
        }
        return a.toStdString();
    }
}

}  // namespace morvask
