#pragma once
// Symbol images by name. The program names its symbols as in its design
// ("doc.on.doc", "play.fill", ...); each name maps to a freedesktop icon name
// looked up in the current icon theme (its "-symbolic" form first), with an
// SVG bundled into the program as the fallback. A freedesktop icon name may
// also be given directly.
//
// Threads: user-interface thread only (QIcon theme lookup, QPixmap).
#include <QColor>
#include <QIcon>
#include <QString>

namespace morvask {

// The freedesktop icon name for a symbol name; the name itself when it is
// not one of the program's symbols.
QString freedesktopName(const QString& symbol);

// Whether a symbol exists, in the theme or bundled. Unknown names have none.
bool hasSymbol(const QString& symbol);

// The symbol as one flat colour (theme icons are recoloured, so every symbol
// looks alike whatever the theme). A null icon when the name is unknown.
QIcon symbolIcon(const QString& symbol, const QColor& tint, int size = 16);

}  // namespace morvask
