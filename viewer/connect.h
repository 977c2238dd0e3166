#pragma once
// Connecting to a remote computer: the connect button's action and the
// connecting thread, which then runs the whole session until it ends.
//
// Threads: connectClicked on the user-interface thread, returns at once.
// It starts one thread per attempt through the settings' ThreadOwner; that
// thread connects (directly or through the relay server), runs the viewer
// half of the handshake, waits up to 90 seconds for the host's approval,
// creates the viewer window on the user-interface thread (and waits for
// that), sends quality 55 first, and runs the session's receive loop.
// ConnectUi is called from either thread.
//
// Every failure before the session reaches the user as "Hata: <text>" on the
// status line and an alert "Bağlantı kurulamadı" with the text; the connect
// button is enabled again on every path, and the socket closed.
//
// Handshake version: the viewer answers a host that offers SPAKE2 with
// SPAKE2 and remembers the target (viewer/handshake_pins.h); a target
// remembered so that then offers only VUR1 is refused before any proof is
// sent, with kDowngrade. Any other target that offers only VUR1 is asked
// about first (ConnectUi::confirmOldHandshake): nothing is sent after the
// hello until the user answers; "Vazgeç" ends the attempt with kOldDeclined
// on the status line, "Bağlan" goes on and is remembered for the target, so
// that it is asked once. An older host gives up on a viewer that stays
// silent for 15 seconds; when it has done so while the user was asked, the
// viewer connects once more. The viewer window's toolbar names the version.
#include <chrono>
#include <memory>
#include <string>

namespace morvask {

class Clipboard;
class ClipSets;
class ConnectAttempts;
class ThreadOwner;
class ViewerRegistry;
class UiDispatch;

// One connection request, as typed: the target (machine ID, or host with
// an optional port), the password, and whether to go through the relay.
struct ConnectRequest {
    std::string target;
    std::string password;
    bool viaRelay = false;
};

// The main window as the connect logic sees it. Every method may be called
// from any thread; the implementation moves to its own thread.
class ConnectUi {
public:
    virtual ~ConnectUi() = default;
    virtual void setStatus(const std::string& text) = 0;
    virtual void setConnectEnabled(bool enabled) = 0;
    // A modal message box.
    virtual void alert(const std::string& message, const std::string& informative) = 0;
    // Asks whether to go on with the first handshake version (VUR1) to this
    // target (as typed); blocks the calling connecting thread until
    // answered. True only for "Bağlan"; the default refuses.
    virtual bool confirmOldHandshake(const std::string& /*target*/) { return false; }
};

// What the connect logic takes from the program. Unset fields get a Qt
// dispatch and clipboard of the attempt's own and Store::relayAddress().
struct ConnectSettings {
    // Starts the connecting thread (and the session's Peer threads); must
    // outlive them. Required.
    ThreadOwner* threads = nullptr;
    // Where the attempt is registered until its window exists, so that
    // quitting ends it (viewer/connect_attempts.h); must outlive the
    // connecting thread. Required.
    ConnectAttempts* attempts = nullptr;
    // Keeps the session's window while it is open; must outlive the
    // connecting thread and the user-interface loop's tasks. Required.
    ViewerRegistry* viewers = nullptr;
    // Keeps the clipboard file sets the session receives (the program's
    // own, session/clip_sets.h); must outlive the session's Peer. Required.
    ClipSets* clipSets = nullptr;
    std::shared_ptr<UiDispatch> dispatch;
    std::shared_ptr<Clipboard> clipboard;
    std::string relayAddress;
    int connectTimeout = 8;                    // seconds, every connect
    std::chrono::seconds approvalWait{90};     // handshake until approval
    // Where the targets that spoke the SPAKE2 handshake are remembered
    // (viewer/handshake_pins.h); empty: the program's file.
    std::string pinFile;
};

namespace connect_text {
inline constexpr const char* kNeedTarget = "Hedef ve şifre gerekli.";
inline constexpr const char* kConnecting = "Bağlanıyor...";
inline constexpr const char* kFailed = "Bağlantı kurulamadı";
inline constexpr const char* kAuthFailed = "Kimlik doğrulama başarısız.";
inline constexpr const char* kClosedBeforeApproval = "Şifre yanlış veya karşı taraf bağlantıyı kapattı.";
inline constexpr const char* kRefused = "Karşı taraf bağlantıyı reddetti.";
inline constexpr const char* kDowngrade =
    "Bu bilgisayar daha önce güvenli el sıkışmanın yeni sürümünü (SPAKE2) kullandı, şimdi yalnızca eski "
    "sürümü (VUR1) öneriyor. Araya biri girmiş olabilir. Şifre gönderilmeden bağlantı kesildi.";
// The question before the first handshake version is used with a target
// (viewer/old_handshake_question.h), and what follows a "Vazgeç".
inline constexpr const char* kOldTitle = "Eski el sıkışma sürümü";
inline constexpr const char* kOldGo = "Bağlan";
inline constexpr const char* kOldCancel = "Vazgeç";
inline constexpr const char* kOldDeclined = "Bağlanılmadı: şifre eski el sıkışmayla (VUR1) gönderilmedi.";
// The question's informative text for a target as shown (showId).
inline std::string oldQuestion(const std::string& shownTarget) {
    return shownTarget +
           " yalnızca güvenli el sıkışmanın eski sürümünü (VUR1) öneriyor.\n\n"
           "Eski sürümle yapılan bir bağlantı kaydedilir ya da araya giren biri tarafından ele geçirilirse, "
           "şifre çevrimdışı tahmin edilebilir. Karşı tarafta programın eski bir sürümü çalışıyorsa bu "
           "beklenen bir durumdur; çalışmıyorsa araya biri girmiş olabilir.\n\n"
           "Yine de eski sürümle bağlanılsın mı? \"Bağlan\" seçilirse bu hedef için bir daha sorulmaz.";
}
// The viewer window's toolbar line naming the handshake that keyed the session.
inline constexpr const char* kHandshakeV2 = "El sıkışma: SPAKE2 (v2)";
inline constexpr const char* kHandshakeV1 = "El sıkışma: VUR1 (eski sürüm)";
inline constexpr const char* kConnected = "Bağlandı: ";
inline constexpr const char* kEnded = "Bağlantı kapandı.";
inline constexpr const char* kErrorPrefix = "Hata: ";
}  // namespace connect_text

inline constexpr int kInitialQuality = 55;

// The connect button (user-interface thread): checks the request (target
// trimmed of spaces and tabs, password as typed), disables the button, says
// "Bağlanıyor..." and starts the connecting thread.
void connectClicked(const ConnectRequest& request, std::shared_ptr<ConnectUi> ui, ConnectSettings settings = {});

// The connecting thread's body; blocks until the attempt failed or the
// session ended. The request's target is already trimmed.
void connectWorker(const ConnectRequest& request, const std::shared_ptr<ConnectUi>& ui,
                   const ConnectSettings& settings);

}  // namespace morvask
