/*
 * Keeps the fill, border and radius handed to the setters, which each schedule a repaint, and
 * draws them as one rectangle when Qt asks for it.
 */
#include "ui/flipped_view.h"

#include <QPainter>

namespace morvask {

FlippedView::FlippedView(QRect frame, QWidget* parent) : QWidget(parent) { setGeometry(frame); }

void FlippedView::setBackground(const QColor& c) {
    bg_ = c;
    update();
}

void FlippedView::setBorder(const QColor& c, int width) {
    border_ = c;
    borderWidth_ = width;
    update();
}

void FlippedView::setCornerRadius(int r) {
    radius_ = r;
    update();
}

void FlippedView::paintEvent(QPaintEvent*) {
    if (!bg_.isValid() && borderWidth_ <= 0) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, radius_ > 0);
    // The border lies inside the frame, as a layer border does.
    const double inset = borderWidth_ > 0 ? borderWidth_ / 2.0 : 0.0;
    // The pen is centred on the path: a width of 3 moves each side in by 1.5, so the stroke ends
    // at the widget's edge.
    QRectF r = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
    p.setPen(borderWidth_ > 0 && border_.isValid() ? QPen(border_, borderWidth_) : QPen(Qt::NoPen));
    p.setBrush(bg_.isValid() ? QBrush(bg_) : QBrush(Qt::NoBrush));
    if (radius_ > 0)
        p.drawRoundedRect(r, radius_ - inset, radius_ - inset);
    else
        p.drawRect(r);
}

}  // namespace morvask
