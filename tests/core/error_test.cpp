#include <gtest/gtest.h>

#include "core/error.h"

using morvask::VurError;

TEST(VurError, TextsAreTheUsersWords) {
    EXPECT_EQ(VurError::eof().text(), "Bağlantı kapandı.");
    EXPECT_EQ(VurError::bad().text(), "Geçersiz veri alındı.");
    EXPECT_EQ(VurError::msg("Adres çözülemedi: x").text(), "Adres çözülemedi: x");
    EXPECT_STREQ(VurError::eof().what(), "Bağlantı kapandı.");
}

TEST(VurError, ComparesByCase) {
    EXPECT_EQ(VurError::eof(), VurError::eof());
    EXPECT_NE(VurError::eof(), VurError::bad());
    EXPECT_NE(VurError::msg("Bağlantı kapandı."), VurError::eof());
    EXPECT_EQ(VurError::eof().kind(), VurError::Kind::eof);
}
