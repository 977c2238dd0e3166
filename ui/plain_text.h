#pragma once
// Texts shown as they are, never as rich text: Qt's labels, message boxes
// and tooltips guess from the text itself whether it is HTML, so a name the
// other side chose could otherwise bring its own markup.
//
// Threads: user-interface thread only.
#include <QString>
#include <string>

class QMessageBox;

namespace morvask {

// Both texts of the box (message and informative) as plain text; call after
// setting them.
void plainMessageBox(QMessageBox& box);
// A tooltip text that shows `text` exactly, line breaks included.
QString plainToolTip(const QString& text);
// Every line of the text made visible (visibleText), the line feeds kept:
// for message texts that are several lines of their own.
std::string visibleLines(const std::string& text);

}  // namespace morvask
