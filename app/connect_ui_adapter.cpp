/*
 * Carries calls from connecting threads to App on the user-interface thread. Notices are posted
 * and return at once, while the question waits for its answer. Each call checks that App still
 * exists when it runs.
 */
#include "app/connect_ui_adapter.h"

#include "app/app.h"

namespace morvask {

WindowConnectUi::WindowConnectUi(App* app, std::shared_ptr<UiDispatch> dispatch)
    : app_(app), dispatch_(std::move(dispatch)) {}

void WindowConnectUi::setStatus(const std::string& text) {
    // The closure holds a copy of the text and a reference to this adapter, as the caller may be
    // gone by then.
    dispatch_->post([self = shared_from_this(), text] {
        if (App* a = self->app_.data()) a->setStatus(text);
    });
}

void WindowConnectUi::setConnectEnabled(bool enabled) {
    dispatch_->post([self = shared_from_this(), enabled] {
        if (App* a = self->app_.data()) a->setConnectEnabled(enabled);
    });
}

void WindowConnectUi::alert(const std::string& message, const std::string& informative) {
    dispatch_->post([self = shared_from_this(), message, informative] {
        // Tested on delivery, so an alert posted before quitting began opens no dialog during it.
        if (App* a = self->app_.data(); a && !a->quitting()) a->alert(message, informative);
    });
}

bool WindowConnectUi::confirmOldHandshake(const std::string& target) {
    // Stays false when App is gone or quitting, so an unasked question counts as refused.
    bool go = false;
    // run() rather than post(): the lambda writes to a local by reference and must finish before
    // the return.
    dispatch_->run([&] {
        if (App* a = app_.data(); a && !a->quitting()) go = a->confirmOldHandshake(target);
    });
    return go;
}

}  // namespace morvask
