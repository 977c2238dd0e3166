/*
 * Builds connection errors, with and without a system cause, and compares what connectFailureText
 * makes of them with the exact Turkish sentence expected. Nothing is connected here; the errors
 * are made by hand.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "core/error.h"
#include "viewer/connect.h"
#include "viewer/connect_failure_text.h"

using namespace morvask;

// Every code the connect flow can meet, in the words the user reads after
// "Hata: " and in the alert.
TEST(ConnectFailureText, EveryFaultInTheUsersWords) {
    // A cause to attach to some errors. It must not change the sentence: closed() reads the same
    // with and without it.
    const std::error_code refused(ECONNREFUSED, std::system_category());
    struct Case {
        ConnectionError error;
        // The whole sentence, without the "Hata: " prefix. Host and port are joined by a plain
        // colon, so "::1" and 7771 give "::1:7771" with no brackets.
        std::string text;
    } cases[] = {
        {ConnectionError::closed(), "Bağlantı kapandı."},
        {ConnectionError::closed(refused), "Bağlantı kapandı."},
        {ConnectionError::badData(), "Geçersiz veri alındı."},
        {ConnectionError::cannotResolve("x"), "Adres çözülemedi: x"},
        {ConnectionError::cannotResolve("no-such-host.invalid"), "Adres çözülemedi: no-such-host.invalid"},
        {ConnectionError::cannotConnect("127.0.0.1", 7770, refused), "Bağlantı kurulamadı: 127.0.0.1:7770"},
        {ConnectionError::cannotConnect("::1", 7771), "Bağlantı kurulamadı: ::1:7771"},
        {ConnectionError(ConnectionFault::noSecureRandom), "Güvenli rastgele sayı üretilemedi."},
        {ConnectionError(ConnectionFault::hostOffline), "Bu ID şu an çevrimiçi değil."},
        {ConnectionError(ConnectionFault::authenticationFailed), "Kimlik doğrulama başarısız."},
        {ConnectionError(ConnectionFault::closedBeforeApproval), "Şifre yanlış veya karşı taraf bağlantıyı kapattı."},
        {ConnectionError(ConnectionFault::refused), "Karşı taraf bağlantıyı reddetti."},
        {ConnectionError(ConnectionFault::downgraded), connect_text::kDowngrade},
    };
    // what() only names the failing case in the output; its wording is not checked.
    for (const auto& c : cases) EXPECT_EQ(connectFailureText(c.error), c.text) << c.error.what();
}
