/*
 * Turns a symbol name into a single-colour icon. The name is first translated for the icon theme,
 * and only when the theme has no match is an SVG resource looked up and rendered. Both sources are
 * drawn onto transparent pixmaps and pass through the same tinting step, so only their shape
 * survives. An empty or unknown name ends in a null icon.
 */
#include "ui/symbols.h"

#include <QFile>
#include <QHash>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

namespace morvask {

namespace {

const QHash<QString, QString>& table() {
    static const QHash<QString, QString> t{
        {"display", "video-display"},
        {"network", "network-workgroup"},
        {"doc.on.doc", "edit-copy"},
        {"key", "dialog-password"},
        {"play.fill", "media-playback-start"},
        {"stop.fill", "media-playback-stop"},
        {"xmark.circle", "process-stop"},
        {"square.and.arrow.up", "document-send"},
        {"doc.on.clipboard", "edit-paste"},
        {"book", "x-office-address-book"},
        {"arrow.right.circle", "go-next"},
        {"arrow.up.left.and.arrow.down.right", "view-fullscreen"},
        {"checkmark", "object-select"},
        {"plus", "list-add"},
        {"pencil", "document-edit"},
        {"trash", "edit-delete"},
    };
    return t;
}

// The bundled SVG of a symbol, by the program's name or its freedesktop name.
QString bundledPath(const QString& symbol) {
    // SVG files are named by table key, so an icon name is mapped back first: "edit-copy" becomes
    // "doc.on.doc". The icon names in the table must stay distinct, or the match kept would depend
    // on the hash order.
    QString name = symbol;
    if (!table().contains(name)) {
        for (auto it = table().cbegin(); it != table().cend(); ++it)
            if (it.value() == symbol) name = it.key();
    }
    QString path = ":/morvask/symbols/" + name + ".svg";
    return QFile::exists(path) ? path : QString();
}

QIcon themeIcon(const QString& symbol) {
    const QString fd = freedesktopName(symbol);
    QIcon icon = QIcon::fromTheme(fd + "-symbolic");
    if (icon.isNull()) icon = QIcon::fromTheme(fd);
    return icon;
}

// SourceIn keeps the alpha already in the pixmap and takes the colour from the fill, so
// antialiased edges stay soft.
QPixmap tinted(QPixmap pm, const QColor& tint) {
    QPainter p(&pm);
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(pm.rect(), tint);
    return pm;
}

}  // namespace

QString freedesktopName(const QString& symbol) { return table().value(symbol, symbol); }

bool hasSymbol(const QString& symbol) {
    if (symbol.isEmpty()) return false;
    return !themeIcon(symbol).isNull() || !bundledPath(symbol).isEmpty();
}

QIcon symbolIcon(const QString& symbol, const QColor& tint, int size) {
    if (symbol.isEmpty()) return {};
    QIcon out;
    const QIcon theme = themeIcon(symbol);
    const QString svg = theme.isNull() ? bundledPath(symbol) : QString();
    if (theme.isNull() && svg.isEmpty()) return {};
    QSvgRenderer renderer;
    // An SVG that exists but does not load also gives a null icon.
    if (!svg.isEmpty() && !renderer.load(svg)) return {};
    // Pixmaps for plain and high-density screens.
    for (int scale : {1, 2}) {
        const int px = size * scale;
        QPixmap pm(px, px);
        pm.fill(Qt::transparent);
        if (theme.isNull()) {
            QPainter p(&pm);
            p.setRenderHint(QPainter::Antialiasing);
            renderer.render(&p, QRectF(0, 0, px, px));
        } else {
            // The theme may return a smaller pixmap than asked for; drawing into the full
            // rectangle stretches it.
            QPixmap src = theme.pixmap(px, px);
            QPainter p(&pm);
            p.drawPixmap(QRect(0, 0, px, px), src);
        }
        pm = tinted(pm, tint);
        // Set after the drawing, which counts in real pixels: size 22 at scale 2 is 44 pixels wide
        // and then shows as 22.
        pm.setDevicePixelRatio(scale);
        out.addPixmap(pm);
    }
    return out;
}

}  // namespace morvask
