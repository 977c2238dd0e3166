#include "app/card_widgets.h"

#include <QCheckBox>

#include "ui/brand.h"
#include "ui/flat_button.h"

namespace morvask {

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

}  // namespace morvask
