/*
 * Builds labels, text fields and cards at fixed positions, with fonts and colours applied at
 * creation. A card is a FlippedView with a label for its title and, if the symbol yields an icon,
 * another for its picture. The two lookup functions find these labels again by the object names
 * set during construction, so the names must match on both sides.
 */
#include "ui/widgets.h"

#include "ui/brand.h"
#include "ui/symbols.h"

namespace morvask {

namespace {

// Carries the alpha as well, which QColor::name() leaves out by default; opaque black becomes
// rgba(0,0,0,255).
QString colorCss(const QColor& c) {
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

}  // namespace

QLabel* makeLabel(QWidget* parent, const QString& text, QRect frame, const LabelStyle& style) {
    auto* l = new QLabel(text, parent);
    l->setGeometry(frame);
    // QLabel otherwise guesses the format and would render text that looks like HTML.
    l->setTextFormat(Qt::PlainText);
    l->setTextInteractionFlags(Qt::NoTextInteraction);
    QFont f = l->font();
    f.setPixelSize(style.size);
    f.setBold(style.bold);
    l->setFont(f);
    const QColor color = style.color.isValid() ? style.color : Brand::label();
    QPalette pal = l->palette();
    pal.setColor(QPalette::WindowText, color);
    pal.setColor(QPalette::Text, color);
    l->setPalette(pal);
    l->setAutoFillBackground(false);
    l->setWordWrap(style.wrap);
    // The vertical part is added here, so the style's alignment should hold only a horizontal
    // flag.
    l->setAlignment(style.align | (style.wrap ? Qt::AlignTop : Qt::AlignVCenter));
    return l;
}

QLineEdit* makeField(QWidget* parent, QRect frame, const FieldStyle& style, const QString& text) {
    auto* e = new QLineEdit(parent);
    e->setGeometry(frame);
    e->setText(text);
    QFont f = e->font();
    f.setPixelSize(13);
    e->setFont(f);
    if (style.secure) e->setEchoMode(QLineEdit::Password);
    e->setReadOnly(style.readonly);
    // Square bezel: a thin grey frame on white, darker while focused.
    e->setStyleSheet(QStringLiteral("QLineEdit { background: white; color: %1; border: 1px solid #b9c0c3;"
                                    " border-radius: 0px; padding: 0px 4px; selection-background-color: %2; }"
                                    " QLineEdit:focus { border: 1px solid %2; }"
                                    " QLineEdit:read-only { background: #fafbfb; }")
                         .arg(colorCss(Brand::label()), Brand::teal().name()));
    return e;
}

FlippedView* makeCard(QWidget* parent, const QString& title, const QString& symbol, QRect frame) {
    auto* card = new FlippedView(frame, parent);
    card->setBackground(Qt::white);
    card->setBorder(Brand::cardBorder(), 1);
    card->setCornerRadius(6);
    const QIcon icon = symbolIcon(symbol, Brand::teal(), 22);
    if (!icon.isNull()) {
        auto* img = new QLabel(card);
        img->setObjectName(QStringLiteral("cardSymbol"));
        img->setGeometry(16, 10, 22, 22);
        // Asking with the card's pixel ratio lets a high-density screen use the larger of the
        // icon's two pixmaps.
        img->setPixmap(icon.pixmap(QSize(22, 22), card->devicePixelRatioF()));
    }
    // The title starts at 44 and keeps 16 free on the right: a card 300 wide gives it 240, ending
    // at 284.
    QLabel* t = makeLabel(card, title, QRect(44, 12, frame.width() - 60, 20),
                          {.size = 14, .bold = true, .color = Brand::tealDark()});
    t->setObjectName(QStringLiteral("cardTitle"));
    return card;
}

// The search covers all descendants, so content placed in a card should not reuse these object
// names. The result is null when nothing matches.
QLabel* cardTitle(FlippedView* card) { return card->findChild<QLabel*>(QStringLiteral("cardTitle")); }
QLabel* cardSymbol(FlippedView* card) { return card->findChild<QLabel*>(QStringLiteral("cardSymbol")); }

}  // namespace morvask
