#pragma once
// The program's palette and its two brand images.
//
// Threads: every value is made once, on first use, in a thread-safe way
// (function-local statics) and never changes afterwards, so any thread may
// read them. The images are QImage, which needs no application object.
#include <QColor>
#include <QImage>
#include <QString>
#include <optional>

namespace morvask {

struct Brand {
    static const QColor& teal();      // #2B858D primary buttons, card symbols, header name, divider
    static const QColor& tealDark();  // #1F666D card titles, launch-at-login button
    static const QColor& gray();      // #9EA3A5 header tag line, connect-card hint
    static const QColor& dark();      // #263238 status bar while idle, viewer toolbar
    static const QColor& back();      // #EEF3F4 window background, address-book button bar
    static const QColor& danger();    // #C0392B destructive buttons, status bar during a session
    static const QColor& slate();     // #5B686E secondary buttons

    static const QColor& disabledGrey();  // background of a disabled FlatButton (white 0.78)
    static const QColor& cardBorder();    // border of a card (white 0.83)
    static const QColor& label();         // text on light backgrounds
    static const QColor& secondaryLabel();  // captions beside fields

    // The wide wordmark (685 x 140, palette PNG) and the square mark
    // (64 x 64, RGBA; also the window and tray icon). Absent when the
    // compiled-in Base64 text does not decode.
    static const std::optional<QImage>& logo();
    static const std::optional<QImage>& mark();

    // Strict Base64 (RFC 4648 alphabet; any other character, white space and
    // line ends included, fails) followed by the image reader. Absent on
    // either failure.
    static std::optional<QImage> decode(const QString& base64);
};

// The compiled-in Base64 texts of the two images, joined from their pieces.
const QString& logoB64();
const QString& markB64();

}  // namespace morvask
