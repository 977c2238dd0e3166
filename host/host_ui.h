#pragma once
// How the sharing engine reaches the person at this computer. The desktop
// program implements it with its main window; the headless host prints to
// standard output; tests script the answers.
//
// What the engine reports on the status line, in message boxes, in the
// approval question and on the sharing display goes out as codes with the
// facts they name, never as words: the program renders them at its boundary
// (words/host_words.h).
//
// Threads: every method may be called from any thread; an implementation
// that owns widgets hops to its user-interface thread itself and, except
// for askApproval and chooseFileToSend, does not wait for the result.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "platform/desktop.h"
#include "session/session_note.h"

namespace morvask {

// What the status line should say.
struct HostStatus {
    enum class Code {
        sharingOn,           // sharing was turned on (id; inputMissing for the desktop)
        sharingOff,          // sharing was turned off
        desktopLost,         // sharing stopped because the desktop went away (desktop, loss)
        noCapture,           // no capture of the desktop could be opened (desktop)
        captureFailing,      // captures keep failing (desktop)
        captureGone,         // the capture found the desktop gone (desktop)
        relayNoKeyStore,     // no secret store: the ID is not protected at the relay (id)
        relayWithoutClaims,  // the relay does not know the machine key (id)
        relayClaimRefused,   // the relay took no new claim for the ID (id)
        relayIdTaken,        // another machine's key owns the ID at the relay (id)
        passwordRenewed,     // too many wrong tries: a new one-time password
        passwordClosed,      // the same, but no new one could be made: none now
        disconnected,        // `count` viewers were sent away
        requestWithdrawn,    // the viewer asking for approval went away (who)
        sessionNote,         // a session's own note (transfers, clipboard) (note)
    };
    Code code;
    std::string id;                          // the machine ID, digits only
    DesktopKind desktop = DesktopKind::x11;  // the desktop shared
    bool inputMissing = false;               // input cannot be replayed on it
    DesktopLoss loss = DesktopLoss::none;    // why it went away
    std::size_t count = 0;
    std::string who;   // the viewer's address, as the approval question names it
    SessionNote note{};  // the session's note
    bool viaRelay = false;  // the viewer came through the relay (then named so, not by `who`)
};

// What a message box should say.
struct HostAlert {
    enum class Code {
        portInUse,           // the listening port could not be opened (port)
        noAcceptThread,      // no thread to accept connections could be started
        noActiveConnection,  // a file was to be sent, but nobody is connected
    };
    Code code;
    int port = 0;
};

// The approval question about one viewer whose password was right.
struct ApprovalQuestion {
    std::string who;        // the viewer's address, as the sharing display names it
    bool viewOnly = false;  // the viewer may only watch
    bool viaRelay = false;  // the viewer came through the relay (then named so, not by `who`)
};

// What the sharing display should show now: the window's title, the status
// line, the warning colours and the "disconnect everyone" button.
struct HostDisplay {
    enum class Scene {
        sessionStarted,  // `who` came in; `viewers` are connected now
        sessionEnded,    // a session ended; `viewers` are left (sharing: still on)
    };
    Scene scene;
    std::string who;  // the viewer's address
    std::size_t viewers = 0;
    bool viewOnly = false;  // viewers may only watch
    bool sharing = false;
    bool viaRelay = false;    // `who` came through the relay (then named so, not by address)
    bool unattended = false;  // `who` was let in with the unattended password
};

class HostUi {
public:
    virtual ~HostUi() = default;

    virtual void setStatus(const HostStatus& status) = 0;
    // A modal message box.
    virtual void alert(const HostAlert& alert) = 0;
    // Brings the window forward and asks whether the viewer may come in.
    // Blocks the calling intake thread until answered; true means allow.
    // The default answer refuses.
    virtual bool askApproval(const ApprovalQuestion& question) = 0;
    // The same question, which goes away by itself (as a refusal) once
    // `withdrawn` returns true: an implementation that can show it asks
    // `withdrawn` every 100 ms on its own thread while the question is
    // open. By default the question stays until answered.
    virtual bool askApprovalUnless(const ApprovalQuestion& question, const std::function<bool()>& withdrawn) {
        (void)withdrawn;
        return askApproval(question);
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
