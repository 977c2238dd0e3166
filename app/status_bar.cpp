/*
 * Draws the strip and keeps its status line, with fixed coordinates inside one bar widget. Both
 * methods that change the line finish in logStatus, so the log follows what is shown. The text set
 * by the constructor is not logged; showReady sets it again and logs it.
 */
#include "app/status_bar.h"

#include <QLabel>
#include <cstdio>

#include "app/card_widgets.h"
#include "ui/brand.h"
#include "ui/flat_button.h"
#include "ui/flipped_view.h"
#include "ui/plain_text.h"
#include "ui/widgets.h"

namespace morvask {

namespace {

void logStatus(const QString& text) {
    // Read once, at the first status line; changing the variable later has no effect.
    static const bool on = !qEnvironmentVariableIsEmpty("MORVASK_STATUS_LOG");
    if (!on) return;
    std::fprintf(stderr, "status: %s\n", text.toUtf8().constData());
    std::fflush(stderr);
}

QString launchAtLoginText(bool on) {
    return on ? QStringLiteral("Otomatik başlatmayı kaldır") : QStringLiteral("Girişte otomatik başlat");
}

}  // namespace

StatusBar::StatusBar(QWidget* content, bool launchAtLoginOn, std::function<void()> launchAtLoginClicked) {
    bar_ = new FlippedView(QRect(0, 450, 700, 30), content);
    bar_->setObjectName(QStringLiteral("statusBar"));
    bar_->setBackground(Brand::dark());
    status_ = makeLabel(bar_, QStringLiteral("Hazır."), QRect(12, 7, 450, 16), {.color = Qt::white});
    status_->setObjectName(QStringLiteral("status"));
    launchAtLogin_ = new FlatButton(launchAtLoginText(launchAtLoginOn), {}, 1, QSize(190, 22), bar_,
                                    std::move(launchAtLoginClicked));
    placeButton(launchAtLogin_, QPoint(500, 4), "launchAtLogin");
    launchAtLogin_->setBase(Brand::tealDark());
}

void StatusBar::showReady() {
    status_->setText(QStringLiteral("Hazır."));
    logStatus(status_->text());
}

void StatusBar::show(const QString& text) {
    // The cut and the tooltip test measure with the same font and width. A text 500 wide in the
    // 450 wide label is cut and gets a tooltip; a shorter one clears the tooltip left by an
    // earlier line.
    const QFontMetrics fm(status_->font());
    status_->setText(fm.elidedText(text, Qt::ElideRight, status_->width()));
    // A tooltip guesses whether its text is rich text; this one never is.
    status_->setToolTip(fm.horizontalAdvance(text) > status_->width() ? plainToolTip(text) : QString());
    status_->setProperty("fullText", text);
    logStatus(text);
}

void StatusBar::setSessionActive(bool active) { bar_->setBackground(active ? Brand::danger() : Brand::dark()); }

void StatusBar::showLaunchAtLogin(bool on) { launchAtLogin_->set(launchAtLoginText(on)); }

}  // namespace morvask
