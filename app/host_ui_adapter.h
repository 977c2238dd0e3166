#pragma once
// The sharing engine's HostUi for the desktop program, in the words of
// words/host_words.h. The engine's threads
// hold it shared and may outlive the window, so it holds App only weakly (a
// QPointer read on the user-interface thread alone) and hops there through
// UiDispatch for every call. Once App is gone, calls do nothing, the
// approval question answers "deny" and no file is chosen.
//
// Threads: every method may be called from any thread. askApproval blocks
// its caller until answered (or until the user-interface loop is gone).
#include <QPointer>
#include <memory>

#include "words/host_words.h"
#include "platform/dispatch.h"

namespace morvask {

class App;

class WindowHostUi final : public RenderingHostUi, public std::enable_shared_from_this<WindowHostUi> {
public:
    WindowHostUi(App* app, std::shared_ptr<UiDispatch> dispatch);

    void showStatus(const std::string& text) override;
    void showAlert(const std::string& message, const std::string& informative) override;
    bool askApprovalText(const std::string& title, const std::string& question,
                         const std::function<bool()>& withdrawn) override;
    void showDisplayText(const HostDisplayText& display) override;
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
