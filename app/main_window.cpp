// The main window, and its content laid out at fixed frames: the header,
// then the status bar and the two cards, which build their own widgets.
#include "app/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QLayout>
#include <QMenuBar>
#include <QScreen>

#include "app/app.h"
#include "app/connect_card.h"
#include "app/launch_at_login.h"
#include "app/share_card.h"
#include "app/status_bar.h"
#include "core/ids.h"
#include "core/store.h"
#include "ui/brand.h"
#include "ui/flipped_view.h"
#include "ui/widgets.h"

namespace morvask {

MainWindow::MainWindow(QWidget* content) {
    setWindowTitle(QStringLiteral("Morvask"));
    // Titled, closable, minimisable; not resizable, so no maximise button.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setCentralWidget(content);
    // Fixed size: the content's size plus whatever the menu bar needs.
    layout()->setSizeConstraint(QLayout::SetFixedSize);
    if (Brand::mark()) setWindowIcon(QIcon(QPixmap::fromImage(*Brand::mark())));
}

void MainWindow::closeEvent(QCloseEvent* e) {
    e->ignore();
    hide();
}

void App::buildWindow() {
    // The state the window shows: machine ID, first one-time password and the
    // unattended password, in this order.
    state_->relayId.set(Store::loadID());
    state_->oneTimePassword.set(Store::randomDigits(kPasswordLength));
    state_->unattendedPassword.set(Store::loadUnattendedPassword());

    auto* content = new FlippedView(QRect(0, 0, 700, 480));
    content->setFixedSize(700, 480);
    content->setBackground(Brand::back());
    window_ = new MainWindow(content);
    if (menuBar_) window_->setMenuBar(menuBar_);

    // Header.
    auto* header = new FlippedView(QRect(0, 0, 700, 78), content);
    header->setBackground(Qt::white);
    const auto& logo = Brand::logo();
    const bool haveLogo = logo && logo->width() > 0;
    const int logoH = haveLogo ? qRound(250.0 * logo->height() / logo->width()) : 51;
    auto* logoView = new QLabel(header);
    logoView->setObjectName(QStringLiteral("logo"));
    logoView->setGeometry(14, 14, 250, logoH);
    if (haveLogo) {
        const qreal dpr = window_->devicePixelRatioF();
        // Scaled in full colour: the palette image would be dithered back to one.
        QPixmap pm = QPixmap::fromImage(logo->convertToFormat(QImage::Format_ARGB32)
                                            .scaled(QSize(250, logoH) * dpr, Qt::KeepAspectRatio,
                                                    Qt::SmoothTransformation));
        pm.setDevicePixelRatio(dpr);
        logoView->setPixmap(pm);
    }
    makeLabel(header, QStringLiteral("Morvask"), QRect(360, 10, 266, 32),
              {.size = 24, .bold = true, .color = Brand::teal(), .align = Qt::AlignRight});
    makeLabel(header, QStringLiteral("orbatek  •  Güvenli uzak masaüstü"), QRect(310, 46, 316, 16),
              {.size = 11, .color = Brand::gray(), .align = Qt::AlignRight});

    auto* divider = new FlippedView(QRect(0, 78, 700, 3), content);
    divider->setBackground(Brand::teal());

    statusBar_ = std::make_unique<StatusBar>(content, LaunchAtLogin::installed(),
                                             [this] { launchAtLogin_->toggle(); });
    launchAtLogin_ = std::make_unique<LaunchAtLogin>(*this, *statusBar_);
    shareCard_ = std::make_unique<ShareCard>(content, *this, *state_, *engine_, *launchAtLogin_,
                                             [this] { toggleShare(); });
    connectCard_ = std::make_unique<ConnectCard>(content, window_,
                                                 [this](const ConnectRequest& r) { connectTo(r); });

    connectCard_->focusTarget();
    window_->adjustSize();
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = window_->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        window_->move(frame.topLeft());
    }
}

}  // namespace morvask
