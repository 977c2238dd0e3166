#pragma once
// The system clipboard: plain text or a list of local files.
//
// Threads: every call on the user-interface thread (UiDispatch).
//
// changeCount() grows by at least one with every change of the clipboard,
// whoever made it, this program's own writes included, and never changes
// otherwise; after setText() or setFiles() returns it already counts that
// write, so a caller that stores it right away will not see its own write as
// a change later.
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morvask {

class Clipboard {
public:
    virtual ~Clipboard() = default;

    virtual long changeCount() = 0;
    // The clipboard as local file paths: empty unless it holds a non-empty
    // list in which every item is a local file reference.
    virtual std::vector<std::string> files() = 0;
    // The plain text (UTF-8), absent when the clipboard holds none.
    virtual std::optional<std::string> text() = 0;
    // Clear the clipboard, then put this on it.
    virtual void setText(const std::string& utf8) = 0;
    virtual void setFiles(const std::vector<std::string>& paths) = 0;
};

// QClipboard (platform/qt); needs a QGuiApplication. Made on the
// user-interface thread.
std::shared_ptr<Clipboard> makeQtClipboard();

}  // namespace morvask
