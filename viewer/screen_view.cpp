#include "viewer/screen_view.h"

#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include "viewer/viewer_controller.h"

namespace morvask {
namespace {

std::uint8_t buttonCode(Qt::MouseButton b) {
    switch (b) {
        case Qt::LeftButton: return 0;
        case Qt::RightButton: return 1;
        default: return 2;
    }
}

// The controller's bit for a modifier key, 0 for other keys.
unsigned modifierBit(int key) {
    switch (key) {
        case Qt::Key_Shift: return ViewerController::kShiftBit;
        case Qt::Key_Control: return ViewerController::kControlBit;
        case Qt::Key_Alt: return ViewerController::kAltBit;
        case Qt::Key_Meta:
        case Qt::Key_Super_L:
        case Qt::Key_Super_R: return ViewerController::kCommandBit;
        default: return 0;
    }
}

unsigned modifierWord(Qt::KeyboardModifiers m) {
    unsigned w = 0;
    if (m & Qt::ShiftModifier) w |= ViewerController::kShiftBit;
    if (m & Qt::ControlModifier) w |= ViewerController::kControlBit;
    if (m & Qt::AltModifier) w |= ViewerController::kAltBit;
    if (m & Qt::MetaModifier) w |= ViewerController::kCommandBit;
    return w;
}

}  // namespace

ScreenView::ScreenView(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_KeyCompression, false);
    setAttribute(Qt::WA_InputMethodEnabled, false);
}

void ScreenView::setPicture(const RemoteCanvas::Picture* picture, int remoteW, int remoteH) {
    picture_ = picture;
    remoteW_ = remoteW;
    remoteH_ = remoteH;
    update();
}

ViewRect ScreenView::fitRect() const { return morvask::fitRect(width(), height(), remoteW_, remoteH_); }

std::optional<std::pair<std::int32_t, std::int32_t>> ScreenView::remotePoint(QPointF pos) const {
    // An event's position names a pixel of the view; its centre is the
    // point that maps, so both edge pixels reach the remote edge pixels.
    return morvask::remotePoint(pos.x() + 0.5, pos.y() + 0.5, width(), height(), remoteW_, remoteH_);
}

void ScreenView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    if (!picture_ || picture_->width <= 0 || picture_->height <= 0) return;
    // Shown in place, without a copy.
    const QImage img(picture_->pixels.data(), picture_->width, picture_->height, picture_->width * 4,
                     QImage::Format_RGB32);
    const ViewRect r = fitRect();
    p.setRenderHint(QPainter::SmoothPixmapTransform, true);
    p.drawImage(QRectF(r.x, r.y, r.w, r.h), img);
}

void ScreenView::mouseMoveEvent(QMouseEvent* e) {
    auto c = controller_.lock();
    if (!c) return;
    // Plain moves count only while the window is the active one; drags always.
    if (e->buttons() == Qt::NoButton && !window()->isActiveWindow()) return;
    if (const auto pt = remotePoint(e->position())) c->moved(pt->first, pt->second);
}

void ScreenView::mousePressEvent(QMouseEvent* e) {
    auto c = controller_.lock();
    if (!c) return;
    setFocus(Qt::MouseFocusReason);
    if (const auto pt = remotePoint(e->position())) c->button(true, buttonCode(e->button()), pt->first, pt->second);
}

void ScreenView::mouseDoubleClickEvent(QMouseEvent* e) {
    // The host derives double clicks from timing: a second press is a press.
    mousePressEvent(e);
}

void ScreenView::mouseReleaseEvent(QMouseEvent* e) {
    auto c = controller_.lock();
    if (!c) return;
    if (const auto pt = remotePoint(e->position())) c->button(false, buttonCode(e->button()), pt->first, pt->second);
}

void ScreenView::wheelEvent(QWheelEvent* e) {
    auto c = controller_.lock();
    if (!c) return;
    e->accept();
    const auto pt = remotePoint(e->position());
    if (!pt) return;
    const bool precise = !e->pixelDelta().isNull();
    const double dy = precise ? e->pixelDelta().y() : e->angleDelta().y() / 120.0;
    if (const auto v = wheelValue(dy, precise)) c->wheel(pt->first, pt->second, *v);
}

void ScreenView::key(QKeyEvent* e, bool down) {
    e->accept();
    auto c = controller_.lock();
    if (!c) return;
    if (const unsigned bit = modifierBit(e->key())) {
        // The modifier word of a modifier's own event is not reliable on
        // every platform: follow the key itself.
        modifiers_ = down ? (modifiers_ | bit) : (modifiers_ & ~bit);
        c->modifiersChanged(modifiers_);
        return;
    }
    // For other keys the event's word is the truth (a modifier may have
    // changed while another window had the keyboard).
    modifiers_ = modifierWord(e->modifiers());
    c->modifiersChanged(modifiers_);
    // A held key repeats as further presses; the repeats' releases are not sent.
    if (!down && e->isAutoRepeat()) return;
    c->keyEvent(down, e->nativeScanCode());
}

void ScreenView::keyPressEvent(QKeyEvent* e) { key(e, true); }

void ScreenView::keyReleaseEvent(QKeyEvent* e) { key(e, false); }

void ScreenView::focusOutEvent(QFocusEvent* e) {
    modifiers_ = 0;
    QWidget::focusOutEvent(e);
}

bool ScreenView::event(QEvent* e) {
    // Claiming the shortcut makes the toolkit deliver the combination as a
    // key press here instead of running the local action (quit, close ...).
    if (e->type() == QEvent::ShortcutOverride) {
        e->accept();
        return true;
    }
    return QWidget::event(e);
}

}  // namespace morvask
