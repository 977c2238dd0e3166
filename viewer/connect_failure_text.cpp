/*
 * Turns the fault code of a ConnectionError into one sentence for the user, adding the host, or
 * host and port, where the address helps to explain the failure.
 */
#include "viewer/connect_failure_text.h"

#include "viewer/connect.h"

namespace morvask {

std::string connectFailureText(const ConnectionError& error) {
    using namespace connect_text;
    switch (error.fault()) {
        case ConnectionFault::closed: return "Bağlantı kapandı.";
        case ConnectionFault::badData: return "Geçersiz veri alındı.";
        case ConnectionFault::cannotResolve: return "Adres çözülemedi: " + error.host();
        case ConnectionFault::cannotConnect:
            return "Bağlantı kurulamadı: " + error.host() + ":" + std::to_string(error.port());
        case ConnectionFault::noSecureRandom: return "Güvenli rastgele sayı üretilemedi.";
        case ConnectionFault::hostOffline: return "Bu ID şu an çevrimiçi değil.";
        case ConnectionFault::authenticationFailed: return kAuthFailed;
        case ConnectionFault::closedBeforeApproval: return kClosedBeforeApproval;
        case ConnectionFault::refused: return kRefused;
        case ConnectionFault::downgraded: return kDowngrade;
    }
    // Reached only by a value that no case above names, so that the caller still gets a sentence
    // to show.
    return "Bağlantı kapandı.";
}

}  // namespace morvask
