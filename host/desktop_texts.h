#pragma once
// What the sharing side tells the user about the desktop it shares, by kind
// of desktop (X11, or GNOME on Wayland): the desktop going away, capture
// that cannot start, input that cannot be replayed. One place, so that the
// engine, the broadcast and the programs say the same.
#include "platform/desktop.h"

namespace morvask {

namespace x11text {
inline constexpr const char* kNoDisplay =
    "Ekran yakalanamıyor: X ekranına bağlanılamadı (DISPLAY değişkenini denetleyin).";
inline constexpr const char* kGrabFailed = "Ekran görüntüsü alınamadı (X ekranı yanıt vermiyor?).";
inline constexpr const char* kDisplayGone = "Ekran yakalanamıyor: X sunucusuyla bağlantı koptu.";
inline constexpr const char* kNoInputSuffix =
    "  (uzaktan fare/klavye denetimi kullanılamıyor: X ekranında XTEST eklentisi yok)";
inline constexpr const char* kDisplayLost = "X sunucusuyla bağlantı koptu (X ekranı kapandı): paylaşım durduruldu.";
}  // namespace x11text

struct DesktopTexts {
    const char* noDisplay;     // no capture could be opened
    const char* grabFailed;    // captures keep failing
    const char* displayGone;   // the capture found the desktop gone
    const char* noInputSuffix; // after the status when input cannot be replayed
};

inline const DesktopTexts& desktopTexts(DesktopKind kind) {
    static const DesktopTexts x11{x11text::kNoDisplay, x11text::kGrabFailed, x11text::kDisplayGone,
                                  x11text::kNoInputSuffix};
    static const DesktopTexts gnome{
        "Ekran yakalanamıyor: GNOME ekran paylaşımı başlatılamadı.",
        "Ekran görüntüsü alınamadı (GNOME ekran akışı yanıt vermiyor?).",
        "Ekran yakalanamıyor: GNOME masaüstüyle bağlantı koptu.",
        "  (uzaktan fare/klavye denetimi kullanılamıyor: GNOME uzak masaüstü hizmeti yanıt vermiyor)",
    };
    return kind == DesktopKind::gnome ? gnome : x11;
}

// The status line once sharing stopped because the desktop went away.
inline const char* desktopLostStatus(DesktopKind kind, DesktopLoss why) {
    if (kind == DesktopKind::x11) return x11text::kDisplayLost;
    switch (why) {
        case DesktopLoss::sessionClosed: return "GNOME uzak masaüstü oturumu kapatıldı: paylaşım durduruldu.";
        case DesktopLoss::streamFailed: return "GNOME ekran akışı (PipeWire) kesildi: paylaşım durduruldu.";
        default: return "GNOME masaüstüyle bağlantı koptu (Wayland oturumu kapandı): paylaşım durduruldu.";
    }
}

// What happened, for a line such as "morvask-host: wayland-0 <this>;
// program sonlanıyor."
inline const char* desktopLostReason(DesktopKind kind, DesktopLoss why) {
    if (kind == DesktopKind::x11) return "X ekranı kapandı";
    switch (why) {
        case DesktopLoss::sessionClosed: return "GNOME uzak masaüstü oturumu kapatıldı";
        case DesktopLoss::streamFailed: return "GNOME ekran akışı kesildi";
        default: return "Wayland oturumu (GNOME) kapandı";
    }
}

}  // namespace morvask
