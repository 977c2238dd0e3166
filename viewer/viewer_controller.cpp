#include "viewer/viewer_controller.h"

#include <QComboBox>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "core/messages.h"
#include "core/msg.h"
#include "core/utf8.h"
#include "platform/dispatch.h"
#include "session/peer.h"
#include "ui/brand.h"
#include "ui/flat_button.h"
#include "ui/flipped_view.h"
#include "ui/widgets.h"
#include "viewer/local_keys.h"
#include "viewer/screen_view.h"
#include "viewer/viewer_window.h"

namespace morvask {
namespace {

// The frame path of the receive thread: draw, then queue one display update
// unless one is queued. Holds the controller only weakly, and lets go of it
// on the user-interface thread.
void deliverFrame(RemoteCanvas& canvas, std::atomic<bool>& pending, UiDispatch& dispatch,
                  const std::weak_ptr<ViewerController>& weak, std::span<const std::uint8_t> payload) {
    if (!canvas.drawFrame(payload)) return;
    if (pending.exchange(true)) return;
    dispatch.post([weak] {
        if (auto self = weak.lock()) self->showCanvas();
    });
}

FlatButton* toolButton(QWidget* parent, const char* text, const char* symbol, int kind, int x, int w) {
    auto* b = new FlatButton(QString::fromUtf8(text), QString::fromUtf8(symbol), kind, QSize(w, 26), parent);
    b->move(x, 6);
    b->setFocusPolicy(Qt::NoFocus);  // keys stay with the screen view
    return b;
}

}  // namespace

ViewerController::ViewerController(std::shared_ptr<Peer> peer, std::shared_ptr<UiDispatch> dispatch,
                                   std::shared_ptr<LocalKeys> keys)
    : peer_(std::move(peer)), dispatch_(std::move(dispatch)), keys_(std::move(keys)) {}

std::shared_ptr<ViewerController> ViewerController::create(std::shared_ptr<Peer> peer, const std::string& title,
                                                           std::shared_ptr<UiDispatch> dispatch,
                                                           std::shared_ptr<LocalKeys> keys) {
    std::shared_ptr<ViewerController> v(
        new ViewerController(std::move(peer), std::move(dispatch), std::move(keys)));
    v->build(title);

    std::weak_ptr<ViewerController> weak = v;
    std::weak_ptr<Peer> weakPeer = v->peer_;
    // The handler must not own the controller: it runs on the receive
    // thread, and the controller's widgets may only go on the user-interface
    // thread. It shares the canvas and the pending flag instead.
    v->peer_->handler = [canvas = v->canvas_, pending = v->pending_, dispatch = v->dispatch_, weak, weakPeer](
                            std::uint8_t type, const Bytes& payload) {
        if (type == Msg::frame) {
            deliverFrame(*canvas, *pending, *dispatch, weak, payload);
        } else if (type == Msg::bye) {
            if (auto p = weakPeer.lock()) p->close();
        }
    };
    return v;
}

ViewerController::~ViewerController() {
    if (window_) {
        window_->onActivated = nullptr;
        window_->onDeactivated = nullptr;
        window_->onClose = nullptr;
        delete window_;
    }
}

void ViewerController::build(const std::string& title) {
    window_ = new ViewerWindow;
    window_->setWindowTitle(QString::fromStdString("Morvask - " + title));
    window_->resize(kWidth, kHeight);

    auto* toolbar = new FlippedView(QRect(0, 0, kWidth, kToolbarHeight), window_);
    toolbar->setFixedHeight(kToolbarHeight);
    toolbar->setBackground(Brand::dark());

    LabelStyle white;
    white.color = Qt::white;
    makeLabel(toolbar, QString::fromUtf8("Kalite:"), QRect(12, 10, 48, 18), white);

    quality_ = new QComboBox(toolbar);
    quality_->setGeometry(62, 6, 110, 26);
    for (const char* item : {"Düşük", "Orta", "Yüksek", "En iyi"}) quality_->addItem(QString::fromUtf8(item));
    quality_->setCurrentIndex(1);
    quality_->setFocusPolicy(Qt::NoFocus);

    auto* sendFile = toolButton(toolbar, "Dosya gönder", "square.and.arrow.up", 1, 186, 130);
    auto* full = toolButton(toolbar, "Tam ekran", "arrow.up.left.and.arrow.down.right", 1, 324, 110);
    auto* end = toolButton(toolbar, "Bağlantıyı kes", "xmark.circle", 2, 442, 130);

    // The flash line stands in for a window subtitle.
    flash_ = makeLabel(toolbar, {}, QRect(584, 10, 300, 18), white);
    LabelStyle right = white;
    right.align = Qt::AlignRight;
    handshake_ = makeLabel(toolbar, {}, QRect(890, 10, 200, 18), right);

    screen_ = new ScreenView(window_);
    screen_->setMinimumSize(1, 1);

    auto* layout = new QVBoxLayout(window_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(toolbar);
    layout->addWidget(screen_, 1);

    if (QScreen* s = QGuiApplication::primaryScreen()) {
        const QRect avail = s->availableGeometry();
        window_->move(avail.center() - QPoint(kWidth / 2, kHeight / 2));
    }

    std::weak_ptr<ViewerController> weak = weak_from_this();
    auto with = [weak](auto fn) {
        return [weak, fn](auto&&...) {
            if (auto self = weak.lock()) fn(*self);
        };
    };
    QObject::connect(quality_, &QComboBox::currentIndexChanged, window_,
                     [weak](int index) {
                         if (auto self = weak.lock()) self->qualityChanged(index);
                     });
    QObject::connect(sendFile, &QPushButton::clicked, window_, with([](ViewerController& c) { c.sendFileClicked(); }));
    QObject::connect(full, &QPushButton::clicked, window_, with([](ViewerController& c) { c.fullScreenClicked(); }));
    QObject::connect(end, &QPushButton::clicked, window_, with([](ViewerController& c) { c.disconnectClicked(); }));
    window_->onActivated = with([](ViewerController& c) { c.windowActivated(); });
    window_->onDeactivated = with([](ViewerController& c) { c.windowDeactivated(); });
    window_->onClose = with([](ViewerController& c) { c.windowClosing(); });

    screen_->setController(weak);
    screen_->setFocus();

    timer_ = new QTimer(window_);
    timer_->setInterval(kTickMs);
    timer_->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer_, &QTimer::timeout, window_, with([](ViewerController& c) { c.onTick(); }));
    timer_->start();
}

QWidget* ViewerController::window() const { return window_; }

void ViewerController::flash(const std::string& text) {
    const QString t = QString::fromStdString(visibleText(text));
    flash_->setText(t);
    std::weak_ptr<ViewerController> weak = weak_from_this();
    // A precise timer: Qt lets coarse timers of seconds fire 5 % early.
    QTimer::singleShot(kFlashMs, Qt::PreciseTimer, window_, [weak, t] {
        auto self = weak.lock();
        if (self && self->flash_->text() == t) self->flash_->clear();
    });
}

std::string ViewerController::flashText() const { return flash_->text().toStdString(); }

void ViewerController::setHandshakeLine(const std::string& text) { handshake_->setText(QString::fromStdString(text)); }

std::string ViewerController::handshakeLine() const { return handshake_->text().toStdString(); }

void ViewerController::sendMouse(std::uint8_t action, std::uint8_t button, std::int32_t x, std::int32_t y,
                                 std::int32_t value) {
    peer_->post(Msg::mouse, encodeMouse({action, button, x, y, value}));
}

void ViewerController::onTick() {
    if (pointerX_ >= 0 && (pointerX_ != sentX_ || pointerY_ != sentY_)) {
        sendMouse(MouseMsg::kMove, 0, pointerX_, pointerY_, 0);
        sentX_ = pointerX_;
        sentY_ = pointerY_;
    }
    ++tick_;
    if (tick_ % kClipboardEvery == 0) peer_->pollClipboard();
    if (tick_ % kPingEvery == 0) peer_->post(Msg::ping, {});
}

void ViewerController::moved(std::int32_t x, std::int32_t y) {
    pointerX_ = x;
    pointerY_ = y;
}

void ViewerController::button(bool down, std::uint8_t button, std::int32_t x, std::int32_t y) {
    sendMouse(down ? MouseMsg::kPress : MouseMsg::kRelease, button, x, y, 0);
    pointerX_ = sentX_ = x;
    pointerY_ = sentY_ = y;
}

void ViewerController::wheel(std::int32_t x, std::int32_t y, std::int32_t delta) {
    sendMouse(MouseMsg::kWheel, 0, x, y, delta);
}

void ViewerController::keyEvent(bool down, unsigned keycode) {
    if (!keys_) return;
    if (const auto vk = keys_->vkOf(keycode)) sendVirtualKey(down, *vk);
}

void ViewerController::modifiersChanged(unsigned word) {
    const bool ctrl = word & (kControlBit | kCommandBit);
    const bool alt = word & kAltBit;
    const bool shift = word & kShiftBit;
    if (ctrl != lastCtrl_) {
        lastCtrl_ = ctrl;
        sendVirtualKey(ctrl, kVkControl);
    }
    if (alt != lastAlt_) {
        lastAlt_ = alt;
        sendVirtualKey(alt, kVkAlt);
    }
    if (shift != lastShift_) {
        lastShift_ = shift;
        sendVirtualKey(shift, kVkShift);
    }
}

void ViewerController::sendVirtualKey(bool down, std::int32_t vk) {
    if (down) {
        // A changed local clipboard goes first, so the remote paste has it.
        if (vk == kVkV && lastCtrl_) peer_->pollClipboard();
        keysDown_.insert(vk);
    } else {
        keysDown_.erase(vk);
    }
    peer_->post(Msg::key, encodeKey({down, vk}));
}

void ViewerController::releaseAll() {
    for (std::int32_t vk : std::set<std::int32_t>(keysDown_)) {
        keysDown_.erase(vk);
        peer_->post(Msg::key, encodeKey({false, vk}));
    }
    lastCtrl_ = lastAlt_ = lastShift_ = false;
}

void ViewerController::qualityChanged(int index) {
    const int i = std::clamp(index, 0, 3);
    peer_->post(Msg::quality, encodeQuality(kQualities[i]));
}

void ViewerController::sendFileClicked() {
    const QString path = QFileDialog::getOpenFileName(window_, QString::fromUtf8("Dosya gönder"));
    if (!path.isEmpty()) peer_->sendFile(path.toStdString());
}

void ViewerController::fullScreenClicked() {
    if (window_->isFullScreen()) window_->showNormal();
    else window_->showFullScreen();
}

void ViewerController::disconnectClicked() { peer_->close(); }

void ViewerController::windowActivated() {
    if (keys_) keys_->refresh();
    peer_->pollClipboard();
}

void ViewerController::windowDeactivated() { releaseAll(); }

void ViewerController::windowClosing() {
    if (closed_) return;
    closed_ = true;
    timer_->stop();
    peer_->close();
    if (onClosed) onClosed();
}

void ViewerController::closeWindow() {
    if (closed_) return;
    window_->close();
    windowClosing();  // also when the window was never shown
}

void ViewerController::drawFrame(const std::uint8_t* data, std::size_t size) {
    deliverFrame(*canvas_, *pending_, *dispatch_, weak_from_this(), {data, size});
}

void ViewerController::showCanvas() {
    pending_->store(false);
    if (!canvas_->takeChanges(picture_)) return;
    ++updates_;
    screen_->setPicture(&picture_, picture_.width, picture_.height);
}

}  // namespace morvask
