#pragma once
// The sharing engine's HostUi for the desktop program. The engine's threads
// hold it shared and may outlive the window, so it holds App only weakly (a
// QPointer read on the user-interface thread alone) and hops there through
// UiDispatch for every call. Once App is gone, calls do nothing, the
// approval question answers "deny" and no file is chosen.
//
// Threads: every method may be called from any thread. askApproval blocks
// its caller until answered (or until the user-interface loop is gone).
#include <QPointer>
#include <memory>

#include "host/host_ui.h"
#include "platform/dispatch.h"

namespace morvask {

class App;

class WindowHostUi final : public HostUi, public std::enable_shared_from_this<WindowHostUi> {
public:
    WindowHostUi(App* app, std::shared_ptr<UiDispatch> dispatch);

    void setStatus(const std::string& text) override;
    void alert(const std::string& message, const std::string& informative) override;
    bool askApproval(const std::string& title, const std::string& question) override;
    bool askApprovalUnless(const std::string& title, const std::string& question,
                           const std::function<bool()>& withdrawn) override;
    void showDisplay(const HostDisplay& display) override;
    void setShareButton(bool sharing) override;
    void showPassword(const std::string& password) override;
    std::optional<std::string> chooseFileToSend() override;

private:
    // Runs `task` with the live App on the user-interface thread; dropped
    // when App is gone.
    void post(std::function<void(App&)> task);

    QPointer<App> app_;  // read on the user-interface thread only
    const std::shared_ptr<UiDispatch> dispatch_;
};

}  // namespace morvask
