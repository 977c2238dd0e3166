#pragma once
// How the main window's cards tell the user something: the status line and
// a modal message box. App implements it; the cards hold it by reference.
//
// Threads: setStatus from any thread (calls keep their order, the last one
// wins); the others on the user-interface thread only.
#include <string>

class QWidget;

namespace morvask {

class Notices {
public:
    virtual void setStatus(const std::string& text) = 0;
    // A modal message box: message, informative text, one "Tamam" button.
    virtual void alert(const std::string& title, const std::string& text) = 0;
    // The parent for a card's own dialogs: the main window while it is
    // visible, else none.
    virtual QWidget* dialogParent() const = 0;

protected:
    ~Notices() = default;
};

}  // namespace morvask
