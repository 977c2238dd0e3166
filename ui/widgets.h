#pragma once
// Factories for the kit's labels, text fields and titled cards. Each places
// the widget at a fixed frame in its parent's top-left coordinates; sizes
// are in pixels (the program's layouts are fixed-size).
//
// Threads: user-interface thread only. Widgets are owned by their parent.
#include <QColor>
#include <QLabel>
#include <QLineEdit>
#include <QString>

#include "ui/flipped_view.h"

namespace morvask {

struct LabelStyle {
    int size = 12;               // font pixel size
    bool bold = false;
    QColor color = {};           // invalid: Brand::label()
    Qt::Alignment align = Qt::AlignLeft;
    bool wrap = false;           // word-wrapped, top-aligned (for hint texts)
};

// A static label: not editable, not selectable, no border or background.
QLabel* makeLabel(QWidget* parent, const QString& text, QRect frame, const LabelStyle& style = {});

struct FieldStyle {
    bool secure = false;    // masked input
    bool readonly = false;  // not editable, still selectable and copyable
};

// A square-bezelled text field, regular font of 13 pixels.
QLineEdit* makeField(QWidget* parent, QRect frame, const FieldStyle& style = {}, const QString& text = {});

// A white card: border white 0.83 of width 1, radius 6; the symbol (tinted
// teal, 22 x 22 at (16, 10)) when it exists, and the title (bold 14,
// tealDark) at (44, 12), width = card width - 60, height 20. Content goes
// below y = 48 in the card's own coordinates.
FlippedView* makeCard(QWidget* parent, const QString& title, const QString& symbol, QRect frame);

// The card's title label and symbol view (absent without a symbol), found by
// object name; for callers that restyle them and for tests.
QLabel* cardTitle(FlippedView* card);
QLabel* cardSymbol(FlippedView* card);

}  // namespace morvask
