#pragma once
// The card "Bu bilgisayarı paylaş": this computer's local addresses, its ID
// and one-time password with their copy buttons, unattended access (the
// box and "Şifre belirle"), view only, and the buttons that start or stop
// sharing, disconnect the viewer and send it a file. What the buttons start
// runs in the sharing engine; the card shows what the engine reports.
//
// Unattended access: turning the box on asks for a fixed password when
// there is none, keeps it in the key ring and offers launch at login;
// turning it off only clears the setting, the password stays.
//
// Threads: user-interface thread only. The references given to the
// constructor must outlive the card; its widgets belong to the window.
#include <functional>
#include <optional>
#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;
class QString;
class QWidget;

namespace morvask {

class FlatButton;
class LaunchAtLogin;
class Notices;
class SharingEngine;
struct SharingState;

class ShareCard {
public:
    // Builds the card on `content`, showing `state`'s ID and passwords; the
    // share button calls `toggleShare`.
    ShareCard(QWidget* content, Notices& notices, SharingState& state, SharingEngine& engine,
              LaunchAtLogin& launchAtLogin, std::function<void()> toggleShare);

    // What the engine reports.
    void showSharing(bool sharing);
    void showPassword(const std::string& password);
    void setKickEnabled(bool enabled);

private:
    void copyText(const QString& text, const std::string& status);
    void copyId();
    void copyPassword();
    void viewOnlyToggled();
    // Unattended access (app/unattended.cpp).
    void unattendedToggled();
    void setUnattendedPassword();
    std::optional<std::string> askNewPassword();
    // Sets the box without taking it as the user's click.
    void setUnattendedChecked(bool on);
    void offerLaunchAtLogin();

    Notices& notices_;
    SharingState& state_;
    SharingEngine& engine_;
    LaunchAtLogin& launchAtLogin_;
    const std::function<void()> toggleShare_;

    QLabel* localAddresses_ = nullptr;
    QLineEdit* machineId_ = nullptr;
    QLineEdit* password_ = nullptr;
    FlatButton* copyId_ = nullptr;
    FlatButton* copyPassword_ = nullptr;
    QCheckBox* unattended_ = nullptr;
    FlatButton* setUnattendedPassword_ = nullptr;
    QCheckBox* viewOnly_ = nullptr;
    FlatButton* share_ = nullptr;
    FlatButton* kick_ = nullptr;
    FlatButton* sendFile_ = nullptr;
    bool settingUnattended_ = false;
};

}  // namespace morvask
