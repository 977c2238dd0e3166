/*
 * Asks for one entry in a modal dialog and hands back text ready to store. askEntry() blocks in
 * the dialog's loop; each press of "Kaydet" runs save(), which either shows the text from
 * entryProblem() and stays open, or keeps the result of normalisedEntry() and accepts. Both
 * functions trim name and target the same way, so what was checked is what is handed back, apart
 * from spaces dropped from an ID. Writing the entry to the book or the keychain is left to the
 * caller.
 */
#include "book/entry_dialog.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextBoundaryFinder>

#include "core/ids.h"
#include "ui/brand.h"
#include "ui/flipped_view.h"
#include "ui/widgets.h"

namespace morvask {

namespace {

// Counts what a reader sees as one character: "e" followed by a combining acute accent has size()
// 2 but counts as 1. toNextBoundary() gives -1 past the end, which stops the loop and makes empty
// text 0.
int perceivedLength(const QString& text) {
    QTextBoundaryFinder f(QTextBoundaryFinder::Grapheme, text);
    int n = 0;
    while (f.toNextBoundary() > 0) ++n;
    return n;
}

bool idLike(const QString& id) { return isIdLike(id.toStdString()); }

}  // namespace

std::optional<QString> entryProblem(const QString& name, const QString& id, const QString& password) {
    const QString n = name.trimmed(), i = id.trimmed();
    if (n.isEmpty()) return QStringLiteral("Bir isim yazın.");
    if (i.isEmpty()) return QStringLiteral("ID veya IP yazın.");
    // The limits are inclusive: a name of 60 characters passes and one of 61 does not. The
    // password is measured untrimmed, since its spaces are kept too, and it may be empty.
    if (perceivedLength(n) > kMaxNameLength || perceivedLength(i) > kMaxTargetLength ||
        perceivedLength(password) > kMaxPasswordLength)
        return QStringLiteral("Metin çok uzun.");
    return std::nullopt;
}

EntryAnswer normalisedEntry(const QString& name, const QString& id, const QString& password) {
    QString i = id.trimmed();
    // The dialog shows a stored ID grouped, so the spaces have to go again for the stored form to
    // stay bare digits; an address keeps its inner text.
    if (idLike(i)) i.remove(QLatin1Char(' '));
    return EntryAnswer{name.trimmed(), i, password};
}

EntryDialog::EntryDialog(QWidget* parent, const std::optional<BookEntry>& existing, const QString& suggest)
    : QDialog(parent) {
    const QString title = existing ? QStringLiteral("Kaydı düzenle") : QStringLiteral("Yeni kayıt");
    setWindowTitle(QStringLiteral("Adres defteri"));
    setModal(true);
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setFixedSize(370, 230);

    messageLabel_ = makeLabel(this, title, QRect(20, 16, 330, 20), {.size = 14, .bold = true});
    // The problem line has its place from the start, so nothing moves when it appears.
    problemLabel_ = makeLabel(this, QString(), QRect(20, 40, 330, 18), {.color = Brand::danger()});
    problemLabel_->setObjectName(QStringLiteral("problem"));

    // The three rows, in the accessory area's own top-left coordinates.
    auto* rows = new FlippedView(QRect(20, 66, 330, 100), this);
    makeLabel(rows, QStringLiteral("İsim"), QRect(0, 8, 64, 18));
    makeLabel(rows, QStringLiteral("ID / IP"), QRect(0, 40, 64, 18));
    makeLabel(rows, QStringLiteral("Şifre"), QRect(0, 72, 64, 18));
    const QString target = existing ? QString::fromStdString(showId(existing->id.toStdString())) : suggest;
    nameField_ = makeField(rows, QRect(70, 4, 255, 24), {}, existing ? existing->name : QString());
    idField_ = makeField(rows, QRect(70, 36, 255, 24), {}, target);
    passwordField_ = makeField(rows, QRect(70, 68, 255, 24), {.secure = true}, existing ? Book::password(*existing) : QString());
    nameField_->setObjectName(QStringLiteral("name"));
    idField_->setObjectName(QStringLiteral("id"));
    passwordField_->setObjectName(QStringLiteral("pw"));

    cancelButton_ = new QPushButton(QStringLiteral("Vazgeç"), this);
    cancelButton_->setGeometry(150, 184, 96, 30);
    // Keeps Enter on "Kaydet" even while this button has the focus.
    cancelButton_->setAutoDefault(false);
    saveButton_ = new QPushButton(QStringLiteral("Kaydet"), this);
    saveButton_->setGeometry(254, 184, 96, 30);
    saveButton_->setDefault(true);
    connect(saveButton_, &QPushButton::clicked, this, [this] { save(); });
    connect(cancelButton_, &QPushButton::clicked, this, &QDialog::reject);

    nameField_->setFocus();
}

QString EntryDialog::message() const { return messageLabel_->text(); }

void EntryDialog::save() {
    if (const auto problem = entryProblem(nameField_->text(), idField_->text(), passwordField_->text())) {
        problemLabel_->setText(*problem);
        return;
    }
    // Set before accept(), as askEntry() reads the answer right after exec() returns.
    answer_ = normalisedEntry(nameField_->text(), idField_->text(), passwordField_->text());
    accept();
}

std::optional<EntryAnswer> askEntry(QWidget* parent, const std::optional<BookEntry>& existing, const QString& suggest) {
    EntryDialog dlg(parent, existing, suggest);
    if (dlg.exec() != QDialog::Accepted) return std::nullopt;
    return dlg.answer();
}

}  // namespace morvask
