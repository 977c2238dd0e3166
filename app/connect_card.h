#pragma once
// The card "Uzak bilgisayara bağlan": the target and its password, each with
// a paste button, the address book, the box "through the relay server"
// and the connect button. While the box is checked, a target that looks
// like a machine ID is grouped as it is typed or pasted. The connect button
// (or Enter in either field) hands the request to whoever made the card;
// the connecting code turns the button off while it connects.
//
// Threads: user-interface thread only. Its widgets belong to the window.
#include <functional>
#include <string>

#include "viewer/connect.h"

class QCheckBox;
class QLineEdit;
class QWidget;

namespace morvask {

class FlatButton;

class ConnectCard {
public:
    // Builds the card on `content`; the address book opens over `window`.
    ConnectCard(QWidget* content, QWidget* window, std::function<void(const ConnectRequest&)> connect);

    // Hands the card's request on, unless the connect button is off.
    void connectClicked();
    void setConnectEnabled(bool enabled);
    // The clipboard's text, trimmed, into a field (nothing when it is empty).
    void pasteTarget();
    void pastePassword();
    // Fills the card (the address book's choice): target, relay box,
    // password; the password field gets the focus.
    void fill(const std::string& target, bool viaRelay, const std::string& password);
    // The keyboard focus to the target field.
    void focusTarget();

private:
    void pasteInto(QLineEdit* field);
    void formatTargetIfNeeded();
    void openBook();

    QWidget* const window_;
    const std::function<void(const ConnectRequest&)> connect_;
    QLineEdit* target_ = nullptr;
    QLineEdit* targetPassword_ = nullptr;
    FlatButton* pasteTarget_ = nullptr;
    FlatButton* pastePassword_ = nullptr;
    FlatButton* book_ = nullptr;
    QCheckBox* viaRelay_ = nullptr;
    FlatButton* connectButton_ = nullptr;
    bool formattingTarget_ = false;
};

}  // namespace morvask
