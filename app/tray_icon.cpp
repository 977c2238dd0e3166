/*
 * Passes clicks on the tray icon and its menu on to three callbacks. The connections have the icon
 * as their context, so they end when it is deleted. The menu and its share entry belong to the
 * window, so showSharing needs the window alive.
 */
#include "app/tray_icon.h"

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>

namespace morvask {

// Each action is copied into its connection and called without a test, so all three must be set.
TrayIcon::TrayIcon(const QIcon& icon, QWidget* window, TrayActions actions) {
    icon_ = new QSystemTrayIcon(icon);
    icon_->setToolTip(QStringLiteral("Morvask"));
    auto* menu = new QMenu(window);
    QObject::connect(menu->addAction(QStringLiteral("Göster")), &QAction::triggered, icon_,
                     [f = actions.showWindow] { f(); });
    share_ = menu->addAction(QStringLiteral("Paylaşımı Başlat"));
    share_->setObjectName(QStringLiteral("trayShare"));
    QObject::connect(share_, &QAction::triggered, icon_, [f = actions.toggleShare] { f(); });
    menu->addSeparator();
    QObject::connect(menu->addAction(QStringLiteral("Çık")), &QAction::triggered, icon_, [f = actions.quit] { f(); });
    icon_->setContextMenu(menu);
    QObject::connect(icon_, &QSystemTrayIcon::activated, icon_,
                     [show = actions.showWindow](QSystemTrayIcon::ActivationReason r) {
                         // The other reasons, such as the right click that opens the menu, must
                         // not raise the window.
                         if (r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::DoubleClick) show();
                     });
    icon_->show();
}

TrayIcon::~TrayIcon() { delete icon_; }

void TrayIcon::showSharing(bool sharing) {
    share_->setText(sharing ? QStringLiteral("Paylaşımı Durdur") : QStringLiteral("Paylaşımı Başlat"));
}

void TrayIcon::hide() { icon_->hide(); }

}  // namespace morvask
