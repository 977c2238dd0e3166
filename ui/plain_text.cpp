#include "ui/plain_text.h"

#include <QLabel>
#include <QMessageBox>
#include <QTextDocument>

#include "core/utf8.h"

namespace morvask {

void plainMessageBox(QMessageBox& box) {
    box.setTextFormat(Qt::PlainText);
    // The informative text has a label of its own that does not follow the
    // box's text format in every Qt version.
    for (auto* label : box.findChildren<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
        label->setTextFormat(Qt::PlainText);
}

QString plainToolTip(const QString& text) { return Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal); }

std::string visibleLines(const std::string& text) {
    std::string out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        out += visibleText(std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return out;
        out += '\n';
        start = end + 1;
    }
}

}  // namespace morvask
