// The main window and its widgets, laid out at fixed frames.
#include "app/main_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenuBar>
#include <QScreen>
#include <QStyle>

#include "app/app.h"
#include "core/ids.h"
#include "core/store.h"
#include "host/local_ips.h"
#include "ui/brand.h"
#include "ui/flat_button.h"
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

namespace {

QCheckBox* makeCheck(QWidget* parent, const QString& text, QRect frame) {
    auto* c = new QCheckBox(text, parent);
    c->setGeometry(frame);
    QFont f = c->font();
    f.setPixelSize(13);
    c->setFont(f);
    QPalette pal = c->palette();
    pal.setColor(QPalette::WindowText, Brand::label());
    pal.setColor(QPalette::ButtonText, Brand::label());
    c->setPalette(pal);
    return c;
}

FlatButton* placeButton(FlatButton* b, QPoint origin) {
    b->move(origin);
    return b;
}

}  // namespace

void App::buildWindow() {
    // The state the window shows: machine ID, first one-time password and the
    // unattended password, in this order.
    state_->relayId.set(Store::loadID());
    state_->curPw.set(Store::randomDigits(kPasswordLength));
    state_->unattPw.set(Store::loadUnattendedPw());

    auto* content = new FlippedView(QRect(0, 0, 700, 480));
    content->setFixedSize(700, 480);
    content->setBackground(Brand::back());
    window = new MainWindow(content);
    if (menuBar) window->setMenuBar(menuBar);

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
        const qreal dpr = window->devicePixelRatioF();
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

    // Status bar.
    statusBar = new FlippedView(QRect(0, 450, 700, 30), content);
    statusBar->setBackground(Brand::dark());
    lblStatus = makeLabel(statusBar, QStringLiteral("Hazır."), QRect(12, 7, 450, 16), {.color = Qt::white});
    lblStatus->setObjectName(QStringLiteral("status"));
    btnAuto = new FlatButton(launchAgentInstalled() ? QStringLiteral("Otomatik başlatmayı kaldır")
                                                    : QStringLiteral("Girişte otomatik başlat"),
                             {}, 1, QSize(190, 22), statusBar, [this] { toggleLaunchAgent(); });
    placeButton(btnAuto, QPoint(500, 4));
    btnAuto->setBase(Brand::tealDark());

    // Share card.
    FlippedView* share = makeCard(content, QStringLiteral("Bu bilgisayarı paylaş"), QStringLiteral("display"),
                                  QRect(12, 93, 332, 345));
    const LabelStyle caption{.color = Brand::secondaryLabel()};
    makeLabel(share, QStringLiteral("Yerel IP"), QRect(16, 50, 70, 16), caption);
    lblLocalIps = makeLabel(share, QString::fromStdString(localIPs()), QRect(92, 50, 224, 16));
    lblLocalIps->setToolTip(lblLocalIps->text());
    makeLabel(share, QStringLiteral("Sizin ID"), QRect(16, 82, 70, 16), caption);
    fId = makeField(share, QRect(92, 78, 178, 24), {.readonly = true},
                    QString::fromStdString(formatId(state_->relayId.get())));
    btnCopyId = placeButton(new FlatButton({}, QStringLiteral("doc.on.doc"), 0, QSize(38, 24), share,
                                           [this] { copyId(); }),
                            QPoint(278, 78));
    btnCopyId->setToolTip(QStringLiteral("ID'yi kopyala"));
    makeLabel(share, QStringLiteral("Şifre"), QRect(16, 114, 70, 16), caption);
    fPw = makeField(share, QRect(92, 110, 178, 24), {.readonly = true}, QString::fromStdString(state_->curPw.get()));
    btnCopyPw = placeButton(new FlatButton({}, QStringLiteral("doc.on.doc"), 0, QSize(38, 24), share,
                                           [this] { copyPw(); }),
                            QPoint(278, 110));
    btnCopyPw->setToolTip(QStringLiteral("Şifreyi kopyala"));
    chkUnatt = makeCheck(share, QStringLiteral("Katılımsız erişim"), QRect(16, 150, 150, 20));
    chkUnatt->setChecked(Store::unattendedEnabled() && state_->unattPw.get().has_value());
    connect(chkUnatt, &QCheckBox::clicked, this, [this] { unattToggled(); });
    btnSetPw = placeButton(new FlatButton(QStringLiteral("Şifre belirle"), QStringLiteral("key"), 1, QSize(130, 26),
                                          share, [this] { setUnattPw(); }),
                           QPoint(186, 147));
    chkView = makeCheck(share, QStringLiteral("Sadece izleme (fare/klavye kontrolü kapalı)"), QRect(16, 180, 300, 20));
    connect(chkView, &QCheckBox::toggled, this, [this] { viewOnlyToggled(); });
    btnShare = placeButton(new FlatButton(QStringLiteral("Paylaşımı Başlat"), QStringLiteral("play.fill"), 0,
                                          QSize(150, 34), share, [this] { toggleShare(); }),
                           QPoint(16, 214));
    btnKick = placeButton(new FlatButton(QStringLiteral("Bağlantıyı Kes"), QStringLiteral("xmark.circle"), 2,
                                         QSize(140, 34), share, [this] { engine_->kickHost(); }),
                          QPoint(174, 214));
    btnKick->setButtonEnabled(false);
    btnSendFile = placeButton(new FlatButton(QStringLiteral("Dosya Gönder"), QStringLiteral("square.and.arrow.up"), 1,
                                             QSize(150, 34), share, [this] { engine_->sendFileHost(); }),
                              QPoint(16, 256));

    // Connect card.
    FlippedView* conn = makeCard(content, QStringLiteral("Uzak bilgisayara bağlan"), QStringLiteral("network"),
                                 QRect(356, 93, 332, 345));
    makeLabel(conn, QStringLiteral("Hedef"), QRect(16, 52, 50, 16), caption);
    fTarget = makeField(conn, QRect(70, 48, 162, 24));
    fTarget->setPlaceholderText(QStringLiteral("ID veya IP[:port]"));
    connect(fTarget, &QLineEdit::textEdited, this, [this] { formatTargetIfNeeded(); });
    btnPasteTarget = placeButton(new FlatButton({}, QStringLiteral("doc.on.clipboard"), 0, QSize(38, 24), conn,
                                                [this] { pasteTarget(); }),
                                 QPoint(236, 48));
    btnPasteTarget->setToolTip(QStringLiteral("Yapıştır"));
    btnBook = placeButton(new FlatButton({}, QStringLiteral("book"), 0, QSize(38, 24), conn, [this] { openBook(); }),
                          QPoint(278, 48));
    btnBook->setToolTip(QStringLiteral("Adres defteri"));
    makeLabel(conn, QStringLiteral("Şifre"), QRect(16, 84, 50, 16), caption);
    fTPw = makeField(conn, QRect(70, 80, 162, 24), {.secure = true});
    btnPastePw = placeButton(new FlatButton({}, QStringLiteral("doc.on.clipboard"), 0, QSize(38, 24), conn,
                                            [this] { pastePw(); }),
                             QPoint(236, 80));
    btnPastePw->setToolTip(QStringLiteral("Yapıştır"));
    chkRelay = makeCheck(conn, QStringLiteral("Sunucu üzerinden bağlan (ID ile)"), QRect(16, 120, 300, 20));
    chkRelay->setChecked(true);
    btnConn = placeButton(new FlatButton(QStringLiteral("Bağlan"), QStringLiteral("arrow.right.circle"), 0,
                                         QSize(140, 34), conn, [this] { connectClicked(); }),
                          QPoint(16, 154));
    connect(fTarget, &QLineEdit::returnPressed, this, [this] { connectClicked(); });
    connect(fTPw, &QLineEdit::returnPressed, this, [this] { connectClicked(); });
    makeLabel(conn,
              QStringLiteral("ID ve şifreyi girin. Bağlantı uçtan uca şifrelidir; karşı tarafta onay penceresi "
                             "çıkar. IP ile bağlanmak için kutunun işaretini kaldırıp IP[:port] yazın."),
              QRect(16, 204, 300, 60), {.size = 11, .color = Brand::gray(), .wrap = true});

    // Keyboard order: the connect card's fields first, then the sharing controls.
    QWidget::setTabOrder(fTarget, fTPw);
    QWidget::setTabOrder(fTPw, chkRelay);

    fTarget->setFocus();
    window->adjustSize();
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = window->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        window->move(frame.topLeft());
    }
}

}  // namespace morvask
