/*
 * Switches the autostart entry on or off and passes the outcome to the status bar and status line,
 * keeping no flag of its own: the entry's presence is asked for anew on each toggle.
 */
#include "app/launch_at_login.h"

#include <QCoreApplication>

#include "app/autostart.h"
#include "app/notices.h"
#include "app/status_bar.h"

namespace morvask {

QString LaunchAtLogin::entryPath() { return autostart::entryPath(QString::fromLatin1(kAgentLabel)); }

bool LaunchAtLogin::installed() { return autostart::installed(QString::fromLatin1(kAgentLabel)); }

LaunchAtLogin::LaunchAtLogin(Notices& notices, StatusBar& bar) : notices_(notices), bar_(bar) {}

void LaunchAtLogin::toggle() {
    const QString label = QString::fromLatin1(kAgentLabel);
    if (installed()) {
        autostart::remove(label);
        bar_.showLaunchAtLogin(false);
        notices_.setStatus("Otomatik başlatma kaldırıldı.");
        return;
    }
    // The entry is written with the path the program has now, which is why moving the executable
    // means turning this off and on again.
    const QString exe = QCoreApplication::applicationFilePath();
    if (exe.isEmpty()) return;
    // A failed write returns before showLaunchAtLogin(true), so the button doesn't announce an
    // entry that was not written.
    if (!autostart::install(label, exe)) {
        notices_.alert("Otomatik başlatma ayarı yazılamadı.", "");
        return;
    }
    bar_.showLaunchAtLogin(true);
    notices_.setStatus("Oturum açılınca Morvask otomatik başlayacak (programı taşırsanız bu ayarı yeniden yapın).");
}

}  // namespace morvask
