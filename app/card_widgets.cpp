/*
 * Applies the shared look, position and object name to the controls that the main window's cards
 * are built from; the parent widget owns what is made.
 */
#include "app/card_widgets.h"

#include <QCheckBox>

#include "ui/brand.h"
#include "ui/flat_button.h"

namespace morvask {

QCheckBox* makeCheck(QWidget* parent, const QString& text, QRect frame, const char* name) {
    auto* c = new QCheckBox(text, parent);
    c->setObjectName(QString::fromLatin1(name));
    c->setGeometry(frame);
    QFont f = c->font();
    f.setPixelSize(13);
    c->setFont(f);
    QPalette pal = c->palette();
    // Both roles get the colour, since a widget style may draw the text with either.
    pal.setColor(QPalette::WindowText, Brand::label());
    pal.setColor(QPalette::ButtonText, Brand::label());
    c->setPalette(pal);
    return c;
}

FlatButton* placeButton(FlatButton* b, QPoint origin, const char* name) {
    b->setObjectName(QString::fromLatin1(name));
    b->move(origin);
    return b;
}

}  // namespace morvask
