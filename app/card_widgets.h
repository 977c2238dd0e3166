#pragma once
// The two controls the main window's cards place the same way: a check box
// in the window's label colour, and a flat button moved to its origin.
//
// Threads: user-interface thread only. Widgets are owned by their parent.
#include <QPoint>
#include <QRect>
#include <QString>

class QCheckBox;
class QWidget;

namespace morvask {

class FlatButton;

// A check box of 13-pixel text at a fixed frame, with an object name (what
// tests find it by).
QCheckBox* makeCheck(QWidget* parent, const QString& text, QRect frame, const char* name);
// Moves `b` to `origin`, names it and returns it.
FlatButton* placeButton(FlatButton* b, QPoint origin, const char* name);

}  // namespace morvask
