/*
 * Carries calls from the sharing engine's threads over to App on the user-interface thread.
 * Updates go through post as tasks that own copies of their arguments, so the caller's strings may
 * be gone by the time they run. Questions go through dispatch_->run instead, and its lambda writes
 * the answer into a local of the calling method.
 */
#include "app/host_ui_adapter.h"

#include <QFileDialog>

#include "app/app.h"
#include "app/main_window.h"

namespace morvask {

WindowHostUi::WindowHostUi(App* app, std::shared_ptr<UiDispatch> dispatch)
    : app_(app), dispatch_(std::move(dispatch)) {}

// The task keeps this adapter alive through its shared pointer, so app_ can still be read when the
// engine has let go meanwhile. shared_from_this needs a shared_ptr owner, so post can't be used
// from the constructor.
void WindowHostUi::post(std::function<void(App&)> task) {
    // The QPointer is copied on the user-interface thread, inside the task.
    dispatch_->post([self = shared_from_this(), task = std::move(task)] {
        if (App* a = self->app_.data()) task(*a);
    });
}

void WindowHostUi::showStatus(const std::string& text) {
    post([text](App& a) { a.setStatus(text); });
}

void WindowHostUi::showAlert(const std::string& message, const std::string& informative) {
    post([message, informative](App& a) {
        // Quitting is tested when the task runs, not when it is queued, so an alert queued just
        // before quitting opens no box.
        if (!a.quitting()) a.alert(message, informative);
    });
}

bool WindowHostUi::askApprovalText(const std::string& title, const std::string& question,
                                   const std::function<bool()>& withdrawn) {
    bool allow = false;
    // The lambda writes to this stack frame by reference, so it relies on run not returning while
    // the lambda can still execute. If it finds no App, allow stays false.
    dispatch_->run([&] {
        if (App* a = app_.data(); a && !a->quitting()) allow = a->askApproval(title, question, withdrawn);
    });
    return allow;
}

void WindowHostUi::showDisplayText(const HostDisplayText& display) {
    post([display](App& a) { a.applyDisplay(display); });
}

void WindowHostUi::setShareButton(bool sharing) {
    post([sharing](App& a) { a.setShareButton(sharing); });
}

void WindowHostUi::showPassword(const std::string& password) {
    post([password](App& a) { a.showPassword(password); });
}

std::optional<std::string> WindowHostUi::chooseFileToSend() {
    std::optional<std::string> chosen;
    dispatch_->run([&] {
        App* a = app_.data();
        if (!a || a->quitting()) return;
        const QString path = QFileDialog::getOpenFileName(a->window(), QStringLiteral("Gönderilecek dosyayı seçin"));
        if (!path.isEmpty()) chosen = path.toStdString();
    });
    return chosen;
}

}  // namespace morvask
