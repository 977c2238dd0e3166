// Draws the brand artwork and writes it as Base64 pieces into a C++ source
// file: render_brand <output.cpp> [<logo.png> <mark.png>]
// The logo is a 685 x 140 palette PNG on white, the mark a 64 x 64 RGBA PNG
// on a transparent background. Runs offscreen; needs no display.
#include <QBuffer>
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <cstdio>
#include <vector>

namespace {

const QColor kTeal(43, 133, 141), kTealDark(31, 102, 109), kDark(38, 50, 56), kGray(158, 163, 165);

// The mark in a square of side s at the painter's origin: a teal tile with a
// white screen on it and a dark pointer reaching into the screen.
void drawMark(QPainter& p, double s) {
    p.save();
    p.scale(s / 64.0, s / 64.0);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 0, 0, 64);
    g.setColorAt(0, kTeal.lighter(112));
    g.setColorAt(1, kTealDark);
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawRoundedRect(QRectF(2, 2, 60, 60), 14, 14);
    // screen
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(Qt::white, 4.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawRoundedRect(QRectF(13, 15, 38, 26), 3.5, 3.5);
    p.drawLine(QPointF(26, 49), QPointF(38, 49));
    p.drawLine(QPointF(32, 43), QPointF(32, 49));
    // pointer
    QPainterPath arrow;
    arrow.moveTo(28, 21);
    arrow.lineTo(28, 38);
    arrow.lineTo(32.2, 34.2);
    arrow.lineTo(35.2, 40.5);
    arrow.lineTo(38.4, 39);
    arrow.lineTo(35.5, 32.8);
    arrow.lineTo(41, 32.4);
    arrow.closeSubpath();
    p.setPen(QPen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(kDark);
    p.drawPath(arrow);
    p.restore();
}

QImage mark() {
    QImage img(64, 64, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    QPainter p(&img);
    drawMark(p, 64);
    p.end();
    return img;
}

// Quantises to a palette of the artwork's colours and the blends between them,
// so the antialiased edges survive the 8-bit palette.
QImage toPalette(const QImage& src) {
    const std::vector<QColor> keys{Qt::white, kTeal, kTealDark, kDark, kGray, kTeal.lighter(112)};
    QList<QRgb> pal;
    for (const QColor& k : keys) pal.push_back(k.rgb());
    const int steps = 15;
    for (size_t a = 0; a < keys.size(); ++a)
        for (size_t b = a + 1; b < keys.size(); ++b)
            for (int i = 1; i < steps; ++i) {
                double t = double(i) / steps;
                pal.push_back(qRgb(int(keys[a].red() * (1 - t) + keys[b].red() * t + 0.5),
                                   int(keys[a].green() * (1 - t) + keys[b].green() * t + 0.5),
                                   int(keys[a].blue() * (1 - t) + keys[b].blue() * t + 0.5)));
            }
    QImage out(src.size(), QImage::Format_Indexed8);
    out.setColorTable(pal);
    for (int y = 0; y < src.height(); ++y)
        for (int x = 0; x < src.width(); ++x) {
            QRgb c = src.pixel(x, y);
            int best = 0;
            long bestD = -1;
            for (int i = 0; i < pal.size(); ++i) {
                long dr = qRed(c) - qRed(pal[i]), dg = qGreen(c) - qGreen(pal[i]), db = qBlue(c) - qBlue(pal[i]);
                long d = dr * dr * 3 + dg * dg * 4 + db * db * 2;
                if (bestD < 0 || d < bestD) bestD = d, best = i;
            }
            out.setPixel(x, y, uint(best));
        }
    return out;
}

QImage logo() {
    QImage img(685, 140, QImage::Format_RGB32);
    img.fill(Qt::white);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.translate(10, 10);
    drawMark(p, 120);
    p.resetTransform();

    QFont word("DejaVu Sans");
    word.setPixelSize(80);
    word.setBold(true);
    word.setLetterSpacing(QFont::AbsoluteSpacing, -2);
    p.setFont(word);
    p.setPen(kDark);
    QFontMetrics fm(word);
    const QString a = "morv", b = "ask";
    const int x0 = 150, base = 88;
    p.drawText(x0, base, a);
    p.setPen(kTeal);
    p.drawText(x0 + fm.horizontalAdvance(a), base, b);

    QFont tag("DejaVu Sans");
    tag.setPixelSize(19);
    tag.setBold(true);
    tag.setLetterSpacing(QFont::AbsoluteSpacing, 5.2);
    p.setFont(tag);
    p.setPen(kGray);
    p.drawText(x0 + 4, 123, "UZAK MASAÜSTÜ");
    p.end();
    return toPalette(img);
}

QByteArray png(const QImage& img) {
    QByteArray bytes;
    QBuffer buf(&bytes);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "PNG");
    return bytes;
}

QByteArray pieces(const char* name, const QByteArray& b64) {
    QByteArray out = QByteArray("const char* const ") + name + "[] = {\n";
    for (qsizetype i = 0; i < b64.size(); i += 96) out += "    \"" + b64.mid(i, 96) + "\",\n";
    return out + "};\n";
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <output.cpp> [<logo.png> <mark.png>]\n", argv[0]);
        return 2;
    }
    const QImage l = logo(), m = mark();
    if (argc >= 4) {
        l.save(argv[2], "PNG");
        m.save(argv[3], "PNG");
    }
    QByteArray src =
        "// Generated by ui/tools/render_brand.cpp; do not edit by hand.\n"
        "#include \"ui/brand_images.h\"\n\n"
        "namespace morvask::brand_images {\n\nnamespace {\n\n";
    src += pieces("kLogo", png(l).toBase64());
    src += "\n";
    src += pieces("kMark", png(m).toBase64());
    src += "\n}  // namespace\n\n"
           "std::span<const char* const> logoPieces() { return kLogo; }\n"
           "std::span<const char* const> markPieces() { return kMark; }\n\n"
           "}  // namespace morvask::brand_images\n";
    QFile f(argv[1]);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(src) != src.size()) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
