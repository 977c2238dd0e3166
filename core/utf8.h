#pragma once
// UTF-8 decoding that never fails: every invalid sequence becomes U+FFFD;
// and text made safe to show when the other side chose it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace morvask {

std::string validUtf8(const std::uint8_t* data, std::size_t size);
inline std::string validUtf8(const std::string& s) {
    return validUtf8(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Whether a code point is a control character that must not reach the
// user's eyes or a log as it is: C0 (U+0000..U+001F), DEL, C1
// (U+0080..U+009F), the line and paragraph separators and the Unicode
// bidirectional controls (U+061C, U+200E, U+200F, U+202A..U+202E,
// U+2066..U+2069), which can make a name read as something else.
bool isControl(char32_t c);
// The text as valid UTF-8 with every control character (isControl) replaced
// by `replacement`: for any text a peer chose (a file name) before it is
// shown on a status line, a flash line, a message box, a tooltip or written
// to a log.
std::string visibleText(std::string_view text, std::string_view replacement = "\xEF\xBF\xBD");

}  // namespace morvask
