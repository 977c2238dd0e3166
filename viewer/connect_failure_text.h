#pragma once
// The connect flow's words for a failed attempt: what the status line shows
// after "Hata: " and the alert "Bağlantı kurulamadı" shows as its
// informative text. The one place where a ConnectionError becomes text on
// the viewing side. Any thread; no state.
#include <string>

#include "core/error.h"

namespace morvask {

std::string connectFailureText(const ConnectionError& error);

}  // namespace morvask
