// Unattended access when the secret store refuses the password (none
// answers, or one takes the call and never answers): an alert,
// and nothing changes (the box unchecked when it was the box).
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include "ui/flat_button.h"

#include "app/app.h"
#include "app/password_dialog.h"
#include "tests/app/main_window_widgets.h"
#include "core/store.h"
#include "tests/support/loopback.h"
#include "tests/support/modal_script.h"
#include "tests/support/widget_env.h"

namespace morvask {
namespace {

using test::ModalScript;

auto* const env = ::testing::AddGlobalTestEnvironment(new test::WidgetEnv());

TEST(UnattendedWithoutSecretStore, SavingFailsWithAnAlertAndChangesNothing) {
    AppOptions o;
    o.port = test::freePort();
    o.relaySlots = false;
    o.clipboardSync = false;
    o.tray = false;
    App app({"morvask"}, o);
    app.launch();
    test::MainWindowWidgets ui;
    ASSERT_NO_FATAL_FAILURE(test::findWidgets(app, ui));

    auto enter = [](QWidget* w) {
        auto* d = dynamic_cast<NewPasswordDialog*>(w);
        if (!d) return false;
        d->first->setText("sekiz-karakter");
        d->second->setText("sekiz-karakter");
        d->save->click();
        return true;
    };
    auto alertSeen = [](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box || box->text() != "Şifre anahtar zincirine kaydedilemedi.") return false;
        EXPECT_TRUE(box->informativeText().isEmpty());
        return ModalScript::click(w, "Tamam");
    };

    // From the box.
    ModalScript s1;
    s1.then(enter).then(alertSeen);
    ui.unattended->click();
    EXPECT_TRUE(s1.done()) << s1.pending();
    EXPECT_FALSE(ui.unattended->isChecked());
    EXPECT_FALSE(Store::unattendedEnabled());
    EXPECT_FALSE(app.state()->unattendedPassword.get());

    // From "Şifre belirle".
    ModalScript s2;
    s2.then(enter).then(alertSeen);
    ui.setUnattendedPassword->click();
    EXPECT_TRUE(s2.done()) << s2.pending();
    EXPECT_FALSE(ui.unattended->isChecked());
    EXPECT_FALSE(Store::unattendedEnabled());
    EXPECT_FALSE(app.state()->unattendedPassword.get());
}

}  // namespace
}  // namespace morvask
