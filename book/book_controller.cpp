/*
 * Runs the modal window in which entries are picked and maintained. items_ is the master copy and
 * table row r shows items_[r], so a selected row number serves directly as a list index. Adding,
 * editing and deleting follow one path: ask the user, change items_, store() it, then refresh() to
 * sort the list and rebuild the table, which brings rows and entries back in step. choose()
 * instead copies the entry to chosen_ and ends the loop that run() waits in.
 */
#include "book/book_controller.h"

#include <QDialog>
#include <QGuiApplication>
#include <QHeaderView>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <functional>

#include "book/entry_dialog.h"
#include "core/ids.h"
#include "ui/brand.h"
#include "ui/flat_button.h"
#include "ui/flipped_view.h"

namespace morvask {

namespace {

const QString kTitle = QStringLiteral("Adres defteri");
// Six bullets whatever the password's length, so the table shows that one is stored and not how
// long it is.
const QString kBullets = QString(6, QChar(0x2022));

// Rows are chosen whole; a frame around one cell of the current row would
// look like a selection of that cell alone.
class RowDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    // Painting takes its options from this hook, so clearing the flag here drops the frame while
    // the selected state, and with it the row's highlight, stays.
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        option->state &= ~QStyle::State_HasFocus;
    }
};

// A button of the bar at its place, running `action` when clicked.
void barButton(QWidget* bar, const QString& title, const QString& symbol, int kind, QRect frame,
               std::function<void()> action) {
    auto* b = new FlatButton(title, symbol, kind, frame.size(), bar, std::move(action));
    b->move(frame.topLeft());
    // Otherwise the dialog could treat the button as its default and let Enter set off a bar
    // action.
    b->setAutoDefault(false);
}

}  // namespace

BookController::BookController(QWidget* parent, const QString& suggest)
    : items_(Book::load()), win_(new QDialog(parent)), suggest_(suggest) {
    QDialog* w = win_;
    w->setWindowTitle(kTitle);
    w->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    w->setModal(true);
    w->setFixedSize(520, 390);

    table_ = new QTableWidget(0, 3, w);
    table_->setGeometry(0, 0, 520, 330);
    table_->setHorizontalHeaderLabels({QStringLiteral("İsim"), QStringLiteral("ID / IP"), QStringLiteral("Şifre")});
    // 200 + 150 + 100 = 450 of the 520 pixels, which leaves 70 for the vertical scroll bar; the
    // horizontal one is off.
    table_->setColumnWidth(0, 200);
    table_->setColumnWidth(1, 150);
    table_->setColumnWidth(2, 100);
    table_->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    table_->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table_->verticalHeader()->hide();
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    // The cells are copies of items_, so text edited in place would not reach the book; a double
    // click also has to mean choosing.
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    table_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    table_->setWordWrap(false);
    table_->setShowGrid(false);
    table_->setAlternatingRowColors(true);
    table_->setItemDelegate(new RowDelegate(table_));
    QPalette tp = table_->palette();
    tp.setColor(QPalette::Highlight, Brand::teal());
    tp.setColor(QPalette::HighlightedText, Qt::white);
    table_->setPalette(tp);
    QObject::connect(table_, &QTableWidget::cellDoubleClicked, w, [this](int, int) { choose(); });

    auto* bar = new FlippedView(QRect(0, 330, 520, 60), w);
    bar->setBackground(Brand::back());
    barButton(bar, QStringLiteral("Seç"), QStringLiteral("checkmark"), 0, QRect(12, 13, 80, 34), [this] { choose(); });
    barButton(bar, QStringLiteral("Yeni"), QStringLiteral("plus"), 1, QRect(100, 13, 80, 34), [this] { addNew(); });
    barButton(bar, QStringLiteral("Düzenle"), QStringLiteral("pencil"), 1, QRect(188, 13, 100, 34),
              [this] { editSel(); });
    barButton(bar, QStringLiteral("Sil"), QStringLiteral("trash"), 2, QRect(296, 13, 80, 34), [this] { deleteSel(); });

    if (QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen())
        w->move(screen->availableGeometry().center() - QPoint(260, 195));
    refresh();
}

// If the parent has deleted the window already, the pointer is null and delete does nothing. If
// not, the button callbacks, which hold `this`, end here together with the window.
BookController::~BookController() { delete win_.data(); }

std::optional<BookEntry> BookController::run() {
    chosen_.reset();
    if (!win_) return std::nullopt;
    table_->clearSelection();
    table_->setCurrentIndex(QModelIndex());
    win_->exec();
    if (win_) win_->hide();
    return chosen_;
}

std::optional<BookEntry> BookController::pick(QWidget* parent, const QString& suggest) {
    BookController c(parent, suggest);
    return c.run();
}

QPushButton* BookController::button(const QString& title) const {
    for (auto* b : win_->findChildren<QPushButton*>())
        if (b->text() == title) return b;
    return nullptr;
}

int BookController::selectedRow() const {
    if (!win_) return -1;  // the parent went, and the window with it
    const auto rows = table_->selectionModel()->selectedRows();
    if (rows.isEmpty()) return -1;
    const int row = rows.first().row();
    // The table can be longer than the list until refresh() runs: once the last of three rows, row
    // 2, is deleted, items_ has 2 entries while row 2 is still selected, and the answer is -1.
    return row < items_.size() ? row : -1;
}

void BookController::choose() {
    const int row = selectedRow();
    if (row < 0) return;
    chosen_ = items_[row];
    win_->accept();
}

void BookController::addNew() {
    const auto a = askEntry(win_.data(), std::nullopt, suggest_);
    if (!a) return;
    items_.append(BookEntry{Book::newUid(), a->name, a->id});
    // Saved before sorting, so a new entry goes last in the file.
    const BookEntry added = items_.last();
    store(&added, &a->password);
    // The uid finds the entry after sorting: "Can" appended at index 2 behind "Ayşe" and "Mehmet"
    // moves to row 1.
    refresh(added.uid);
}

void BookController::editSel() {
    const int row = selectedRow();
    if (row < 0) return;
    const auto a = askEntry(win_.data(), items_[row], QString());
    if (!a) return;
    // The uid stays as it is, so the password keeps its place in the keychain; an emptied password
    // field removes it.
    items_[row].name = a->name;
    items_[row].id = a->id;
    const BookEntry edited = items_[row];
    store(&edited, &a->password);
    refresh(edited.uid);
}

void BookController::deleteSel() {
    const int row = selectedRow();
    if (row < 0) return;
    QMessageBox ask(QMessageBox::Warning, kTitle,
                    QLatin1Char('"') + items_[row].name + QStringLiteral("\" kaydı silinsin mi?"),
                    QMessageBox::NoButton, win_.data());
    QPushButton* yes = ask.addButton(QStringLiteral("Sil"), QMessageBox::DestructiveRole);
    ask.addButton(QStringLiteral("Vazgeç"), QMessageBox::RejectRole);
    ask.setDefaultButton(yes);
    ask.exec();
    // Escape or closing the box counts as "Vazgeç", the one button with the reject role, so
    // nothing is deleted then.
    if (ask.clickedButton() != yes) return;
    // Must come before removeAt(): afterwards items_[row] is the next entry, whose password would
    // be removed instead, or lies past the end.
    Book::forgetPassword(items_[row]);
    items_.removeAt(row);
    store(nullptr, nullptr);
    refresh();
}

void BookController::store(const BookEntry* entry, const QString* password) {
    QStringList problems;
    if (entry && password && !Book::setPassword(*password, *entry))
        problems << QStringLiteral(
            "Şifre saklanamadı: sistemin şifre deposu yanıt vermiyor. Kayıt şifresiz "
            "saklandı.");
    // Runs even when the password failed, so the entry itself is still written and both problems
    // can appear in one box.
    if (const auto err = Book::save(items_)) problems << *err;
    if (problems.isEmpty()) return;
    QMessageBox box(QMessageBox::Warning, kTitle, problems.join(QLatin1Char('\n')), QMessageBox::Ok, win_.data());
    box.exec();
}

void BookController::refresh(const QString& keep) {
    Book::sortForDisplay(items_);
    if (!win_) return;
    table_->clearSelection();
    table_->setRowCount(static_cast<int>(items_.size()));
    int keepRow = -1;
    for (int r = 0; r < items_.size(); ++r) {
        const BookEntry& e = items_[r];
        // Each refresh asks the keychain once per entry, so a slow secret store holds up the whole
        // window.
        const QString cells[3] = {e.name, QString::fromStdString(showId(e.id.toStdString())),
                                  Book::password(e).isEmpty() ? QString() : kBullets};
        for (int c = 0; c < 3; ++c) table_->setItem(r, c, new QTableWidgetItem(cells[c]));
        if (!keep.isEmpty() && e.uid == keep) keepRow = r;
    }
    if (keepRow >= 0) table_->selectRow(keepRow);
}

}  // namespace morvask
