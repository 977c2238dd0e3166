/*
 * Builds the palette colours and turns compiled-in Base64 pieces into the two brand images. The
 * pieces are joined into one string, decoded strictly to bytes, then given to Qt's image reader.
 * Function-local statics hold the results, so callers share references that stay valid while the
 * program runs normally.
 */
#include "ui/brand.h"

#include <QByteArray>

#include "ui/brand_images.h"

namespace morvask {

namespace {

QColor rgb(int r, int g, int b) { return QColor(r, g, b); }
// The same level goes to all three channels, giving an opaque grey: 0.78 is about 199 of 255.
QColor white(double level) { return QColor::fromRgbF(float(level), float(level), float(level), 1.0f); }

// Each piece must end in a null character, since its length is found by scanning.
QString join(std::span<const char* const> pieces) {
    QString out;
    for (const char* p : pieces) out += QLatin1String(p);
    return out;
}

}  // namespace

const QColor& Brand::teal() { static const QColor c = rgb(43, 133, 141); return c; }
const QColor& Brand::tealDark() { static const QColor c = rgb(31, 102, 109); return c; }
const QColor& Brand::gray() { static const QColor c = rgb(158, 163, 165); return c; }
const QColor& Brand::dark() { static const QColor c = rgb(38, 50, 56); return c; }
const QColor& Brand::back() { static const QColor c = rgb(238, 243, 244); return c; }
const QColor& Brand::danger() { static const QColor c = rgb(192, 57, 43); return c; }
const QColor& Brand::slate() { static const QColor c = rgb(91, 104, 110); return c; }
const QColor& Brand::disabledGrey() { static const QColor c = white(0.78); return c; }
const QColor& Brand::cardBorder() { static const QColor c = white(0.83); return c; }
// Black at alpha 217 of 255, about 85% opaque, so the background shows through slightly.
const QColor& Brand::label() { static const QColor c = QColor(0, 0, 0, 217); return c; }
const QColor& Brand::secondaryLabel() { static const QColor c = QColor(0, 0, 0, 128); return c; }

std::optional<QImage> Brand::decode(const QString& base64) {
    auto decoded = QByteArray::fromBase64Encoding(base64.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // toLatin1 turns characters outside Latin-1 into '?', which the decoder refuses.
    if (!decoded) return std::nullopt;
    QImage img;
    // No format is named, so Qt detects it from the data.
    if (!img.loadFromData(*decoded)) return std::nullopt;
    return img;
}

// A failed decode is cached too and is not tried again.
const std::optional<QImage>& Brand::logo() { static const auto img = decode(logoB64()); return img; }
const std::optional<QImage>& Brand::mark() { static const auto img = decode(markB64()); return img; }

const QString& logoB64() { static const QString s = join(brand_images::logoPieces()); return s; }
const QString& markB64() { static const QString s = join(brand_images::markPieces()); return s; }

}  // namespace morvask
