/*
 * Draws a push button entirely by itself while QPushButton still handles clicks, focus and the
 * enabled state. The constructor picks the base colour and passes title and symbol to set(); later
 * changes store their value and ask for a repaint. Painting reads the current text, icon and
 * enabled state afresh, so nothing about the layout is cached.
 */
#include "ui/flat_button.h"

#include <QEvent>
#include <QPainter>

#include "ui/brand.h"
#include "ui/symbols.h"

namespace morvask {

namespace {

constexpr int kIconSize = 14;
constexpr int kIconGap = 6;

QFont titleFont() {
    QFont f;
    f.setPixelSize(12);
    f.setBold(true);
    return f;
}

}  // namespace

FlatButton::FlatButton(const QString& title, const QString& symbol, int kind, QSize size, QWidget* parent,
                       std::function<void()> action)
    : QPushButton(parent), base_(Brand::teal()) {
    setGeometry(QRect(QPoint(0, 0), size));
    setFlat(true);
    setFont(titleFont());
    setCursor(Qt::PointingHandCursor);
    // Tab reaches the button, but a mouse click does not move the focus to it.
    setFocusPolicy(Qt::TabFocus);
    setIconSize(QSize(kIconSize, kIconSize));
    if (kind == 0)
        base_ = Brand::teal();
    else if (kind == 2)
        base_ = Brand::danger();
    else
        base_ = Brand::slate();
    // An empty action is not connected, because calling an empty std::function throws.
    if (action) connect(this, &QPushButton::clicked, this, [a = std::move(action)] { a(); });
    set(title, symbol);
}

void FlatButton::set(const QString& title, const QString& symbol) {
    setText(title);
    if (!symbol.isEmpty()) {
        QIcon icon = symbolIcon(symbol, Qt::white, kIconSize);
        // symbol_ changes only together with the icon, so symbolName() keeps naming the image on
        // show.
        if (!icon.isNull()) {
            setIcon(icon);
            symbol_ = symbol;
        }
    }
    refresh();
}

void FlatButton::setBase(const QColor& c) {
    base_ = c;
    refresh();
}

void FlatButton::setButtonEnabled(bool on) {
    setEnabled(on);
    refresh();
}

QColor FlatButton::backgroundColor() const { return isEnabled() ? base_ : Brand::disabledGrey(); }

FlatButton::ImagePosition FlatButton::imagePosition() const {
    if (icon().isNull()) return ImagePosition::None;
    return text().isEmpty() ? ImagePosition::Only : ImagePosition::Leading;
}

// Also catches enabling or disabling that bypasses setButtonEnabled(), for example through a
// parent widget.
void FlatButton::changeEvent(QEvent* e) {
    if (e->type() == QEvent::EnabledChange) refresh();
    QPushButton::changeEvent(e);
}

// The base class paintEvent is not called, so no native button look appears.
void FlatButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(backgroundColor());
    p.drawRoundedRect(QRectF(rect()), 5, 5);
    if (hasFocus() && focusPolicy() != Qt::NoFocus) {
        p.setPen(QPen(QColor(255, 255, 255, 150), 1.5));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(rect()).adjusted(2, 2, -2, -2), 3.5, 3.5);
    }

    const QString title = text();
    const bool hasImage = !icon().isNull();
    const QFontMetrics fm(font());
    const int textW = title.isEmpty() ? 0 : fm.horizontalAdvance(title);
    const int contentW = (hasImage ? kIconSize : 0) + (hasImage && textW ? kIconGap : 0) + textW;
    // Centres icon and title as one block, at least 4 px from the left. At width 100 with a 40 px
    // title the block is 14 + 6 + 40 = 60, so x is 20.
    int x = std::max(4, (width() - contentW) / 2);
    if (hasImage) {
        // Asking for the device pixel ratio keeps the icon sharp on scaled screens.
        const QPixmap pm = icon().pixmap(QSize(kIconSize, kIconSize), devicePixelRatioF());
        p.drawPixmap(QRect(x, (height() - kIconSize) / 2, kIconSize, kIconSize), pm);
        x += kIconSize + (textW ? kIconGap : 0);
    }
    if (!title.isEmpty()) {
        p.setPen(Qt::white);
        p.setFont(font());
        // A title wider than the button is elided rather than cut at the edge.
        const int room = width() - x - 4;
        const QString shown = textW > room ? fm.elidedText(title, Qt::ElideRight, room) : title;
        p.drawText(QRect(x, 0, std::max(room, 0), height()), Qt::AlignLeft | Qt::AlignVCenter, shown);
    }
}

}  // namespace morvask
