#pragma once
// The main window's controls, found by the object names the window gives
// them, so that a test presses and reads them as a person would.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QStringList>
#include <type_traits>

#include "app/app.h"
#include "app/main_window.h"
#include "ui/flat_button.h"
#include "ui/flipped_view.h"

namespace morvask::test {

struct MainWindowWidgets {
    // The status bar.
    FlippedView* statusBar = nullptr;
    QLabel* status = nullptr;
    FlatButton* launchAtLogin = nullptr;
    // The share card.
    QLabel* localAddresses = nullptr;
    QLineEdit* machineId = nullptr;
    QLineEdit* password = nullptr;
    FlatButton* copyId = nullptr;
    FlatButton* copyPassword = nullptr;
    QCheckBox* unattended = nullptr;
    FlatButton* setUnattendedPassword = nullptr;
    QCheckBox* viewOnly = nullptr;
    FlatButton* share = nullptr;
    FlatButton* kick = nullptr;
    FlatButton* sendFile = nullptr;
    // The connect card.
    QLineEdit* target = nullptr;
    QLineEdit* targetPassword = nullptr;
    FlatButton* pasteTarget = nullptr;
    FlatButton* pastePassword = nullptr;
    FlatButton* addressBook = nullptr;
    QCheckBox* viaRelay = nullptr;
    FlatButton* connect = nullptr;
};

// Fills `w` from the launched App's window; a fatal failure naming every
// control not found (call it inside ASSERT_NO_FATAL_FAILURE).
inline void findWidgets(App& app, MainWindowWidgets& w) {
    ASSERT_TRUE(app.window()) << "no main window: launch() builds it";
    QStringList missing;
    auto find = [&](auto*& out, const char* name) {
        using Widget = std::remove_reference_t<decltype(*out)>;
        out = app.window()->findChild<Widget*>(QString::fromLatin1(name));
        if (!out) missing << QString::fromLatin1(name);
    };
    find(w.statusBar, "statusBar");
    find(w.status, "status");
    find(w.launchAtLogin, "launchAtLogin");
    find(w.localAddresses, "localAddresses");
    find(w.machineId, "machineId");
    find(w.password, "password");
    find(w.copyId, "copyId");
    find(w.copyPassword, "copyPassword");
    find(w.unattended, "unattended");
    find(w.setUnattendedPassword, "setUnattendedPassword");
    find(w.viewOnly, "viewOnly");
    find(w.share, "share");
    find(w.kick, "kick");
    find(w.sendFile, "sendFile");
    find(w.target, "target");
    find(w.targetPassword, "targetPassword");
    find(w.pasteTarget, "pasteTarget");
    find(w.pastePassword, "pastePassword");
    find(w.addressBook, "addressBook");
    find(w.viaRelay, "viaRelay");
    find(w.connect, "connect");
    ASSERT_TRUE(missing.isEmpty()) << "not found in the main window: " << missing.join(", ").toStdString();
}

// The status line's whole text (the label shows it elided).
inline QString statusText(const MainWindowWidgets& w) {
    const QVariant full = w.status->property("fullText");
    return full.isValid() ? full.toString() : w.status->text();
}

}  // namespace morvask::test
