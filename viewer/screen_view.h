#pragma once
// The view inside a viewer window that shows the remote screen and takes
// the local user's input over it: the picture scaled to fit with its
// proportions kept and centred between black bars, every pointer position
// mapped to a remote pixel, buttons, drags, the wheel, keys and modifier
// changes handed to its controller. While it has the keyboard focus, key
// combinations that this program or the toolkit would take as shortcuts
// (Ctrl+Q, Ctrl+W, Tab ...) go to the remote computer instead.
//
// Threads: user-interface thread only.
#include <QWidget>
#include <memory>
#include <optional>
#include <utility>

#include "viewer/remote_canvas.h"
#include "viewer/screen_geometry.h"

namespace morvask {

class ViewerController;

class ScreenView : public QWidget {
public:
    explicit ScreenView(QWidget* parent = nullptr);

    // The controller that gets the input; held weakly, input without one is
    // dropped.
    void setController(std::weak_ptr<ViewerController> controller) { controller_ = std::move(controller); }

    // The picture to show (owned by the controller, valid while it lives)
    // and the remote size; then a redraw is asked for.
    void setPicture(const RemoteCanvas::Picture* picture, int remoteW, int remoteH);
    int remoteW() const { return remoteW_; }
    int remoteH() const { return remoteH_; }

    ViewRect fitRect() const;
    // The remote pixel under a position of the view; absent without picture.
    std::optional<std::pair<std::int32_t, std::int32_t>> remotePoint(QPointF pos) const;

protected:
    void paintEvent(QPaintEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void mouseDoubleClickEvent(QMouseEvent*) override;
    void wheelEvent(QWheelEvent*) override;
    void keyPressEvent(QKeyEvent*) override;
    void keyReleaseEvent(QKeyEvent*) override;
    void focusOutEvent(QFocusEvent*) override;
    bool event(QEvent*) override;
    bool focusNextPrevChild(bool) override { return false; }

private:
    void key(QKeyEvent* e, bool down);

    std::weak_ptr<ViewerController> controller_;
    const RemoteCanvas::Picture* picture_ = nullptr;
    int remoteW_ = 0;
    int remoteH_ = 0;
    unsigned modifiers_ = 0;  // modifier keys held, as the controller's bits
};

}  // namespace morvask
