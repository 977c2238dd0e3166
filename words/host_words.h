#pragma once
// The sharing flow's words: what the person at this computer reads for each
// code that the sharing engine sends through HostUi (host/host_ui.h). The one
// table of the host's texts: the main window's adapter, the headless host's
// printer and the tests' scripted UI all render through RenderingHostUi
// below, so that each says exactly the same. No Qt; any thread; no state.
#include <functional>
#include <optional>
#include <string>

#include "host/host_ui.h"

namespace morvask {

// Texts that tests and programs name on their own.
inline constexpr const char* kNoInputSuffix =
    "  (uzaktan fare/klavye denetimi kullanılamıyor: X ekranında XTEST eklentisi yok)";
inline constexpr const char* kDisplayLost = "X sunucusuyla bağlantı koptu (X ekranı kapandı): paylaşım durduruldu.";
inline constexpr const char* kNoDisplay =
    "Ekran yakalanamıyor: X ekranına bağlanılamadı (DISPLAY değişkenini denetleyin).";
inline constexpr const char* kGrabFailed = "Ekran görüntüsü alınamadı (X ekranı yanıt vermiyor?).";
inline constexpr const char* kDisplayGone = "Ekran yakalanamıyor: X sunucusuyla bağlantı koptu.";
// The relay notices; each is followed by the formatted ID.
inline constexpr const char* kRelayNoKeyStore =
    "Gizli anahtar deposu yok: ID relay sunucusunda korunmuyor, başkası bu ID ile bekleyebilir. ID: ";
inline constexpr const char* kRelayServerWithoutClaims =
    "Relay sunucusu makine anahtarını tanımıyor: ID relay sunucusunda korunmuyor. ID: ";
inline constexpr const char* kRelayClaimRefused =
    "Relay sunucusu bu ID için yeni bir kayıt kabul etmedi: ID relay sunucusunda korunmuyor. ID: ";
inline constexpr const char* kRelayIdTaken =
    "Bu ID relay sunucusunda başka bir makinenin anahtarına ait; relay üzerinden bağlantı alınamıyor "
    "(doğrudan bağlantı çalışır). ID: ";

std::string hostStatusText(const HostStatus& status);

struct HostAlertText {
    std::string message;      // the box's main text
    std::string informative;  // below it; may be empty
};
HostAlertText hostAlertText(const HostAlert& alert);

struct ApprovalText {
    std::string title;     // the box's main text
    std::string question;  // below it
};
ApprovalText approvalText(const ApprovalQuestion& question);

// The sharing display in words; absent fields stay as they are.
struct HostDisplayText {
    std::optional<std::string> title;   // main window title
    std::optional<std::string> status;  // status line
    std::optional<bool> active;         // a remote connection is active (warning colours)
    bool kickEnabled = false;           // the "disconnect everyone" button
};
HostDisplayText hostDisplayText(const HostDisplay& display);

// What happened to the desktop, for a line such as "morvask-host: wayland-0
// <this>; program sonlanıyor."
const char* desktopLostReason(DesktopKind kind, DesktopLoss why);

// A HostUi that renders each coded call with the table above and hands the
// words on. Same threads as HostUi.
class RenderingHostUi : public HostUi {
public:
    void setStatus(const HostStatus& status) final { showStatus(hostStatusText(status)); }
    void alert(const HostAlert& alert) final {
        const HostAlertText t = hostAlertText(alert);
        showAlert(t.message, t.informative);
    }
    bool askApproval(const ApprovalQuestion& question) final { return askApprovalUnless(question, {}); }
    bool askApprovalUnless(const ApprovalQuestion& question, const std::function<bool()>& withdrawn) final {
        const ApprovalText t = approvalText(question);
        return askApprovalText(t.title, t.question, withdrawn);
    }
    void showDisplay(const HostDisplay& display) final { showDisplayText(hostDisplayText(display)); }

    // The status line's new text.
    virtual void showStatus(const std::string& text) = 0;
    // A modal message box with a message and an informative text.
    virtual void showAlert(const std::string& message, const std::string& informative) = 0;
    // The approval question with its title and informative text; `withdrawn`
    // may be empty (the question stays until answered).
    virtual bool askApprovalText(const std::string& title, const std::string& question,
                                 const std::function<bool()>& withdrawn) = 0;
    virtual void showDisplayText(const HostDisplayText& display) = 0;
};

}  // namespace morvask
