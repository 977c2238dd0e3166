#include "words/host_words.h"

#include "core/ids.h"
#include "words/session_words.h"

namespace morvask {
namespace {

struct DesktopWords {
    const char* noCapture;
    const char* captureFailing;
    const char* captureGone;
    const char* noInputSuffix;
};

const DesktopWords& desktopWords(DesktopKind kind) {
    static const DesktopWords x11{kNoDisplay, kGrabFailed, kDisplayGone, kNoInputSuffix};
    static const DesktopWords gnome{
        "Ekran yakalanamıyor: GNOME ekran paylaşımı başlatılamadı.",
        "Ekran görüntüsü alınamadı (GNOME ekran akışı yanıt vermiyor?).",
        "Ekran yakalanamıyor: GNOME masaüstüyle bağlantı koptu.",
        "  (uzaktan fare/klavye denetimi kullanılamıyor: GNOME uzak masaüstü hizmeti yanıt vermiyor)",
    };
    return kind == DesktopKind::gnome ? gnome : x11;
}

const char* desktopLostText(DesktopKind kind, DesktopLoss why) {
    if (kind == DesktopKind::x11) return kDisplayLost;
    switch (why) {
        case DesktopLoss::sessionClosed: return "GNOME uzak masaüstü oturumu kapatıldı: paylaşım durduruldu.";
        case DesktopLoss::streamFailed: return "GNOME ekran akışı (PipeWire) kesildi: paylaşım durduruldu.";
        default: return "GNOME masaüstüyle bağlantı koptu (Wayland oturumu kapandı): paylaşım durduruldu.";
    }
}

// How the user is told who a viewer is: by its address, or, through the
// relay (whose viewers' addresses are not shown), as coming through it.
std::string visitorName(const std::string& address, bool viaRelay) { return viaRelay ? "relay üzerinden" : address; }

}  // namespace

std::string hostStatusText(const HostStatus& s) {
    using Code = HostStatus::Code;
    switch (s.code) {
        case Code::sharingOn: {
            std::string text = "Paylaşım açık. ID: " + formatId(s.id);
            if (s.inputMissing) text += desktopWords(s.desktop).noInputSuffix;
            return text;
        }
        case Code::sharingOff: return "Paylaşım kapalı.";
        case Code::desktopLost: return desktopLostText(s.desktop, s.loss);
        case Code::noCapture: return desktopWords(s.desktop).noCapture;
        case Code::captureFailing: return desktopWords(s.desktop).captureFailing;
        case Code::captureGone: return desktopWords(s.desktop).captureGone;
        case Code::relayNoKeyStore: return kRelayNoKeyStore + formatId(s.id);
        case Code::relayWithoutClaims: return kRelayServerWithoutClaims + formatId(s.id);
        case Code::relayClaimRefused: return kRelayClaimRefused + formatId(s.id);
        case Code::relayIdTaken: return kRelayIdTaken + formatId(s.id);
        case Code::passwordRenewed: return "Çok sayıda hatalı deneme: şifre yenilendi.";
        case Code::passwordClosed:
            return "Çok sayıda hatalı deneme: şifre yenilenemedi (güvenli rastgele sayı üretilemedi), "
                   "tek kullanımlık şifre kapatıldı.";
        case Code::disconnected: return std::to_string(s.count) + " bağlantı kesildi.";
        case Code::requestWithdrawn: return "Bağlantı isteği geri çekildi: " + visitorName(s.who, s.viaRelay);
        case Code::sessionNote: return sessionNoteText(s.note);
    }
    return {};
}

HostAlertText hostAlertText(const HostAlert& a) {
    switch (a.code) {
        case HostAlert::Code::portInUse:
            return {"Port açılamadı", std::to_string(a.port) + " portu başka bir program tarafından kullanılıyor olabilir."};
        case HostAlert::Code::noAcceptThread:
            return {"Port açılamadı", "Bağlantıları kabul edecek iş parçacığı başlatılamadı."};
        case HostAlert::Code::noActiveConnection: return {"Aktif bağlantı yok.", ""};
    }
    return {};
}

ApprovalText approvalText(const ApprovalQuestion& q) {
    return {"Bağlantı isteği",
            visitorName(q.who, q.viaRelay) + " adresinden gelen bağlantı şifreyi doğruladı.\n\nBu kişi ekranınızı " +
                (q.viewOnly ? "yalnızca görüntüleyebilecek." : "görüntüleyebilecek ve fare/klavyenizi kontrol edebilecek.") +
                "\n\nİzin veriyor musunuz?"};
}

HostDisplayText hostDisplayText(const HostDisplay& d) {
    const char* viewOnlySuffix = d.viewOnly ? "  (sadece izleme)" : "";
    HostDisplayText t;
    if (d.scene == HostDisplay::Scene::sessionStarted) {
        const std::string who = visitorName(d.who, d.viaRelay) + (d.unattended ? "  [katılımsız]" : "");
        t.title = "Morvask  —  ● UZAKTAN BAĞLANTI AKTİF (" + who + ")";
        t.active = true;
        t.status = (d.viewers < 2 ? "UZAKTAN BAĞLANTI AKTİF: " + who
                                  : std::to_string(d.viewers) + " izleyici bağlı  — son: " + who) +
                   viewOnlySuffix;
        t.kickEnabled = true;
    } else if (d.viewers < 1) {
        t.title = "Morvask";
        t.active = false;
        t.kickEnabled = false;
        if (d.sharing) t.status = "Paylaşım açık, bağlantı bekleniyor.";
    } else {
        t.status = std::to_string(d.viewers) + " izleyici bağlı" + viewOnlySuffix;
        t.kickEnabled = true;
    }
    return t;
}

const char* desktopLostReason(DesktopKind kind, DesktopLoss why) {
    if (kind == DesktopKind::x11) return "X ekranı kapandı";
    switch (why) {
        case DesktopLoss::sessionClosed: return "GNOME uzak masaüstü oturumu kapatıldı";
        case DesktopLoss::streamFailed: return "GNOME ekran akışı kesildi";
        default: return "Wayland oturumu (GNOME) kapandı";
    }
}

}  // namespace morvask
