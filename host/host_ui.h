#pragma once
// How the sharing engine reaches the person at this computer. The desktop
// program implements it with its main window; the headless host prints to
// standard output; tests script the answers.
//
// Threads: every method may be called from any thread; an implementation
// that owns widgets hops to its user-interface thread itself and, except
// for askApproval and chooseFileToSend, does not wait for the result.
#include <functional>
#include <optional>
#include <string>

namespace morvask {

// What the sharing display should show now; absent fields stay as they are.
struct HostDisplay {
    std::optional<std::string> title;   // main window title
    std::optional<std::string> status;  // status line
    std::optional<bool> active;         // a remote connection is active (warning colours)
    bool kickEnabled = false;           // the "disconnect everyone" button
};

class HostUi {
public:
    virtual ~HostUi() = default;

    virtual void setStatus(const std::string& text) = 0;
    // A modal message box with a message and an informative text.
    virtual void alert(const std::string& message, const std::string& informative) = 0;
    // Brings the window forward and asks whether the viewer may come in.
    // Blocks the calling intake thread until answered; true means allow.
    // `question` is the informative text; the default answer refuses.
    virtual bool askApproval(const std::string& title, const std::string& question) = 0;
    // The same question, which goes away by itself (as a refusal) once
    // `withdrawn` returns true: an implementation that can show it asks
    // `withdrawn` every 100 ms on its own thread while the question is
    // open. By default the question stays until answered.
    virtual bool askApprovalUnless(const std::string& title, const std::string& question,
                                   const std::function<bool()>& withdrawn) {
        (void)withdrawn;
        return askApproval(title, question);
    }
    virtual void showDisplay(const HostDisplay& display) = 0;
    // The share button: "Paylaşımı Durdur" while sharing, "Paylaşımı Başlat" otherwise.
    virtual void setShareButton(bool sharing) = 0;
    // A new one-time password, six plain digits.
    virtual void showPassword(const std::string& password) = 0;
    // Asks for one file (not a folder) to send; absent when cancelled.
    // Called on the user-interface thread.
    virtual std::optional<std::string> chooseFileToSend() = 0;
    // The display server went away: sharing has been stopped and the status
    // line says why. User-interface thread. A program that cannot go on
    // without the display (the headless host) ends here; by default nothing
    // more happens.
    virtual void displayLost() {}
};

}  // namespace morvask
