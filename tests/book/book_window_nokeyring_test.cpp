// The address-book window when no Secret Service answers: a password that
// cannot be stored is reported, and the entry is kept without it.
#include <gtest/gtest.h>

#include <QMessageBox>
#include <QPushButton>

#include "book/book_controller.h"
#include "tests/book/desktop_env.h"
#include "tests/book/qt_print.h"
#include "tests/book/window_helpers.h"
#include "tests/support/temp_home.h"

using namespace morvask;
using namespace morvask::test;

TEST(BookWithoutKeyring, APasswordThatCannotBeStoredIsReportedAndTheEntryKept) {
    TempHome home;
    BookController c(nullptr, QString());
    QString warned;
    auto script = std::make_unique<ModalScript>(std::vector<ModalScript::Step>{
        fillEntry(QStringLiteral("Ofis"), QStringLiteral("123456789"), QStringLiteral("gizli")), [&](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            ASSERT_NE(box, nullptr);
            warned = box->text();
            box->button(QMessageBox::Ok)->click();
        }});
    c.addNew();
    EXPECT_EQ(script->pending(), 0u);
    script.reset();
    EXPECT_EQ(warned, QStringLiteral("Şifre saklanamadı: sistemin şifre deposu yanıt vermiyor. Kayıt şifresiz "
                                     "saklandı."));
    ASSERT_EQ(Book::load().size(), 1);
    EXPECT_EQ(column(c.table(), 2), QStringList{""});

    // Without a password nothing needs the store, and nothing is said.
    ModalScript quiet({fillEntry(QStringLiteral("Ev"), QStringLiteral("10.0.0.2"), QString())});
    c.addNew();
    EXPECT_EQ(quiet.unexpected(), 0);
    EXPECT_EQ(Book::load().size(), 2);
}

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    testing::AddGlobalTestEnvironment(new DesktopEnv);
    return RUN_ALL_TESTS();
}
