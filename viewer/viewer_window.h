#pragma once
// The top-level widget of a viewer window: reports activation changes and
// closing to its controller.
#include <QCloseEvent>
#include <QEvent>
#include <QWidget>
#include <functional>

namespace morvask {

class ViewerWindow : public QWidget {
public:
    std::function<void()> onActivated, onDeactivated, onClose;

protected:
    void changeEvent(QEvent* e) override {
        if (e->type() == QEvent::ActivationChange) {
            if (isActiveWindow()) {
                if (onActivated) onActivated();
            } else if (onDeactivated) {
                onDeactivated();
            }
        }
        QWidget::changeEvent(e);
    }
    void closeEvent(QCloseEvent* e) override {
        if (onClose) onClose();
        QWidget::closeEvent(e);
    }
};

}  // namespace morvask
