#pragma once
// The viewer's connecting code as it reaches the main window: status line,
// connect button, message boxes and the question about the first
// handshake version. The connecting thread holds it shared
// and may outlive the window, so it holds App only weakly (a QPointer read
// on the user-interface thread alone); once App is gone calls do nothing.
//
// Threads: every method may be called from any thread.
#include <QPointer>
#include <memory>

#include "platform/dispatch.h"
#include "viewer/connect.h"

namespace morvask {

class App;

class WindowConnectUi final : public ConnectUi, public std::enable_shared_from_this<WindowConnectUi> {
public:
    WindowConnectUi(App* app, std::shared_ptr<UiDispatch> dispatch);

    void setStatus(const std::string& text) override;
    void setConnectEnabled(bool enabled) override;
    void alert(const std::string& message, const std::string& informative) override;
    // The question in front of the main window; "Vazgeç" once App is gone
    // or quitting.
    bool confirmOldHandshake(const std::string& target) override;

private:
    QPointer<App> app_;  // read on the user-interface thread only
    const std::shared_ptr<UiDispatch> dispatch_;
};

}  // namespace morvask
