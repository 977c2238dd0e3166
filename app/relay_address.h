#pragma once
// The relay server's address as the user may type it: a host name or an
// IPv4 address, optionally followed by a colon and a port (1..65535).
//
// Pure functions, any thread; the dialog is user-interface thread only.
#include <QString>
#include <optional>

class QWidget;

namespace morvask {

struct RelayAddressCheck {
    std::optional<QString> address;  // the text to save (trimmed), when valid
    QString error;                   // why not, in Turkish, when not
};

RelayAddressCheck checkRelayAddress(const QString& text);

// A small modal dialog with one field, prefilled with `current`. Returns the
// checked address on "Kaydet"; absent on "Vazgeç". An invalid text keeps the
// dialog open with the reason under the field.
std::optional<QString> askRelayAddress(QWidget* parent, const QString& current);

}  // namespace morvask
