// The sharing flow's table of words: each code the engine sends, as the
// person at this computer reads it. Cases grouped by what they report.
#include <gtest/gtest.h>

#include <string>

#include "words/host_words.h"

using namespace morvask;
using Code = HostStatus::Code;

// Pins the complete status line for each case, spacing and punctuation included, so a wording
// change in the table has to be made here too. The ID goes in as nine bare digits and must come
// out in groups of three: "123456789" reads "123 456 789". The capture cases that name no desktop
// expect the X wording, which also pins what a default HostStatus means.
TEST(HostWords, StatusLines) {
    // Designated initializers must follow the order in which HostStatus declares its fields, so
    // reordering that struct stops these rows from compiling. Fields a row leaves out take their
    // defaults.
    struct Case {
        HostStatus status;
        std::string text;
    } cases[] = {
        // Sharing on and off.
        {{.code = Code::sharingOn, .id = "123456789"}, "Paylaşım açık. ID: 123 456 789"},
        {{.code = Code::sharingOn, .id = "123456789", .desktop = DesktopKind::x11, .inputMissing = true},
         std::string("Paylaşım açık. ID: 123 456 789") + kNoInputSuffix},
        {{.code = Code::sharingOn, .id = "123456789", .desktop = DesktopKind::gnome, .inputMissing = true},
         "Paylaşım açık. ID: 123 456 789  (uzaktan fare/klavye denetimi kullanılamıyor: GNOME uzak masaüstü "
         "hizmeti yanıt vermiyor)"},
        {{.code = Code::sharingOff}, "Paylaşım kapalı."},
        // The desktop.
        {{.code = Code::desktopLost, .desktop = DesktopKind::x11, .loss = DesktopLoss::sessionClosed},
         "X sunucusuyla bağlantı koptu (X ekranı kapandı): paylaşım durduruldu."},
        {{.code = Code::desktopLost, .desktop = DesktopKind::gnome, .loss = DesktopLoss::sessionClosed},
         "GNOME uzak masaüstü oturumu kapatıldı: paylaşım durduruldu."},
        {{.code = Code::desktopLost, .desktop = DesktopKind::gnome, .loss = DesktopLoss::streamFailed},
         "GNOME ekran akışı (PipeWire) kesildi: paylaşım durduruldu."},
        {{.code = Code::desktopLost, .desktop = DesktopKind::gnome, .loss = DesktopLoss::serverGone},
         "GNOME masaüstüyle bağlantı koptu (Wayland oturumu kapandı): paylaşım durduruldu."},
        {{.code = Code::noCapture}, "Ekran yakalanamıyor: X ekranına bağlanılamadı (DISPLAY değişkenini denetleyin)."},
        {{.code = Code::captureFailing}, "Ekran görüntüsü alınamadı (X ekranı yanıt vermiyor?)."},
        {{.code = Code::captureGone}, "Ekran yakalanamıyor: X sunucusuyla bağlantı koptu."},
        {{.code = Code::noCapture, .desktop = DesktopKind::gnome},
         "Ekran yakalanamıyor: GNOME ekran paylaşımı başlatılamadı."},
        {{.code = Code::captureFailing, .desktop = DesktopKind::gnome},
         "Ekran görüntüsü alınamadı (GNOME ekran akışı yanıt vermiyor?)."},
        {{.code = Code::captureGone, .desktop = DesktopKind::gnome},
         "Ekran yakalanamıyor: GNOME masaüstüyle bağlantı koptu."},
        // The ID at the relay.
        {{.code = Code::relayNoKeyStore, .id = "123456789"},
         "Gizli anahtar deposu yok: ID relay sunucusunda korunmuyor, başkası bu ID ile bekleyebilir. ID: 123 456 789"},
        {{.code = Code::relayWithoutClaims, .id = "123456789"},
         "Relay sunucusu makine anahtarını tanımıyor: ID relay sunucusunda korunmuyor. ID: 123 456 789"},
        {{.code = Code::relayClaimRefused, .id = "123456789"},
         "Relay sunucusu bu ID için yeni bir kayıt kabul etmedi: ID relay sunucusunda korunmuyor. ID: 123 456 789"},
        {{.code = Code::relayIdTaken, .id = "123456789"},
         "Bu ID relay sunucusunda başka bir makinenin anahtarına ait; relay üzerinden bağlantı alınamıyor "
         "(doğrudan bağlantı çalışır). ID: 123 456 789"},
        // Guessing, viewers and sessions.
        {{.code = Code::passwordRenewed}, "Çok sayıda hatalı deneme: şifre yenilendi."},
        {{.code = Code::passwordClosed},
         "Çok sayıda hatalı deneme: şifre yenilenemedi (güvenli rastgele sayı üretilemedi), "
         "tek kullanımlık şifre kapatıldı."},
        {{.code = Code::disconnected, .count = 2}, "2 bağlantı kesildi."},
        {{.code = Code::requestWithdrawn, .who = "127.0.0.1"}, "Bağlantı isteği geri çekildi: 127.0.0.1"},
        {{.code = Code::requestWithdrawn, .viaRelay = true}, "Bağlantı isteği geri çekildi: relay üzerinden"},
        {{.code = Code::sessionNote, .note = {.code = SessionNote::Code::fileSent, .name = "a.txt"}}, "Dosya gönderildi: a.txt"},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run shows all the lines that differ.
    // The last row goes through the nested note and expects the same sentence the session table
    // gives for a sent file.
    for (const auto& c : cases) EXPECT_EQ(hostStatusText(c.status), c.text);
}

// An alert yields two texts, a headline and an explanation. Two of the codes share the headline
// "Port açılamadı" and are told apart only by the explanation, so both parts have to be checked.
// The port number is written into the text: 7770 gives "7770 portu ...".
TEST(HostWords, MessageBoxes) {
    struct Case {
        HostAlert alert;
        std::string message, informative;
    } cases[] = {
        {{.code = HostAlert::Code::portInUse, .port = 7770}, "Port açılamadı",
         "7770 portu başka bir program tarafından kullanılıyor olabilir."},
        {{.code = HostAlert::Code::noAcceptThread}, "Port açılamadı",
         "Bağlantıları kabul edecek iş parçacığı başlatılamadı."},
        {{.code = HostAlert::Code::noActiveConnection}, "Aktif bağlantı yok.", ""},
    };
    for (const auto& c : cases) {
        // The text is built once per case, so both checks below look at the same result.
        const HostAlertText t = hostAlertText(c.alert);
        EXPECT_EQ(t.message, c.message);
        EXPECT_EQ(t.informative, c.informative);
    }
}

// These short reasons are worded apart from the status lines for the same loss: a failed GNOME
// stream has "(PipeWire)" in the status line but not here. A change to one wording does not carry
// over to the other expectation.
TEST(HostWords, WhyTheHeadlessHostEnds) {
    // EXPECT_STREQ compares the characters of C strings; EXPECT_EQ on two char pointers would
    // compare addresses. For X11 a vanished server gives the same words that the status line puts
    // in parentheses for a closed session.
    EXPECT_STREQ(desktopLostReason(DesktopKind::x11, DesktopLoss::serverGone), "X ekranı kapandı");
    EXPECT_STREQ(desktopLostReason(DesktopKind::gnome, DesktopLoss::sessionClosed),
                 "GNOME uzak masaüstü oturumu kapatıldı");
    EXPECT_STREQ(desktopLostReason(DesktopKind::gnome, DesktopLoss::streamFailed), "GNOME ekran akışı kesildi");
    EXPECT_STREQ(desktopLostReason(DesktopKind::gnome, DesktopLoss::serverGone), "Wayland oturumu (GNOME) kapandı");
}

// A viewer is named by its address, or as coming through the relay, and
// marked when the unattended password let it in.
TEST(HostWords, TheViewerOnTheSharingDisplayAndInTheQuestion) {
    using Scene = HostDisplay::Scene;
    // The two texts carry different facts. With two viewers, view-only, through the relay and
    // unattended, the title shows just the newest viewer and the unattended mark, while the status
    // adds the count and "(sadece izleme)". With one viewer the count is left out of both.
    struct Case {
        HostDisplay display;
        std::string title, status;
    } cases[] = {
        {{.scene = Scene::sessionStarted, .who = "127.0.0.1", .viewers = 1},
         "Morvask  —  ● UZAKTAN BAĞLANTI AKTİF (127.0.0.1)", "UZAKTAN BAĞLANTI AKTİF: 127.0.0.1"},
        {{.scene = Scene::sessionStarted, .who = "127.0.0.1", .viewers = 1, .unattended = true},
         "Morvask  —  ● UZAKTAN BAĞLANTI AKTİF (127.0.0.1  [katılımsız])",
         "UZAKTAN BAĞLANTI AKTİF: 127.0.0.1  [katılımsız]"},
        {{.scene = Scene::sessionStarted, .viewers = 2, .viewOnly = true, .viaRelay = true, .unattended = true},
         "Morvask  —  ● UZAKTAN BAĞLANTI AKTİF (relay üzerinden  [katılımsız])",
         "2 izleyici bağlı  — son: relay üzerinden  [katılımsız]  (sadece izleme)"},
    };
    for (const auto& c : cases) {
        const HostDisplayText t = hostDisplayText(c.display);
        // Title and status are checked apart, so a failure tells which of the two is wrong.
        EXPECT_EQ(t.title, c.title);
        EXPECT_EQ(t.status, c.status);
    }
    // rfind with position 0 can match only at the start, so it returns 0 exactly when the question
    // begins with this phrase and npos otherwise. The rest of the question may change without
    // breaking the test. The relay phrase takes the place of the address in the same sentence.
    EXPECT_EQ(approvalText({.viaRelay = true}).question.rfind("relay üzerinden adresinden gelen bağlantı", 0), 0u);
    EXPECT_EQ(approvalText({.who = "127.0.0.1"}).question.rfind("127.0.0.1 adresinden gelen bağlantı", 0), 0u);
}
