/*
 * Checks a typed relay address and runs the dialog that asks for one. checkRelayAddress trims the
 * text, splits it at the colon, has validHost judge the host and then tests the port itself. The
 * dialog calls it on each attempt to save and closes as accepted only when an address comes back,
 * so both share one set of rules.
 */
#include "app/relay_address.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

#include "ui/brand.h"

namespace morvask {

namespace {

const QString kFormHint = QStringLiteral("Sunucu adı ya da sunucu:port yazın (örneğin relay.ornek.com:7771).");

// Takes either a dotted IPv4 address or a host name of at most 253 characters. The label pattern
// allows 1 to 63 characters: one at each end and up to 61 between.
bool validHost(const QString& h) {
    if (h.isEmpty() || h.size() > 253) return false;
    // Dotted IPv4: four numbers of at most 255.
    static const QRegularExpression ipv4(QStringLiteral("^(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})$"));
    if (auto m = ipv4.match(h); m.hasMatch()) {
        for (int i = 1; i <= 4; ++i)
            if (m.captured(i).toInt() > 255) return false;
        return true;
    }
    // A host name: dot-separated labels of letters, digits and inner hyphens,
    // with a last label that is not all digits.
    static const QRegularExpression label(QStringLiteral("^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?$"));
    // split keeps empty parts, so "a..b" and "relay." both produce an empty label, which the
    // pattern refuses. The list has at least one element, which makes last() below valid.
    const QStringList labels = h.split('.');
    for (const QString& l : labels)
        if (!label.match(l).hasMatch()) return false;
    static const QRegularExpression digits(QStringLiteral("^\\d+$"));
    // Catches incomplete addresses: "1.2.3" is not four numbers and its labels pass, but the last
    // one, "3", is all digits.
    return !digits.match(labels.last()).hasMatch();
}

}  // namespace

RelayAddressCheck checkRelayAddress(const QString& text) {
    const QString t = text.trimmed();
    if (t.isEmpty()) return {std::nullopt, QStringLiteral("Adres boş olamaz. ") + kFormHint};
    // With at most one colon, everything after it must be the port. This also refuses IPv6
    // literals such as "::1".
    if (t.count(':') > 1) return {std::nullopt, QStringLiteral("Adreste en fazla bir iki nokta olabilir. ") + kFormHint};
    // For "relay.ornek.com:7771" the colon is at 15, so the host is the first 15 characters and
    // the port starts at 16. ":7771" leaves an empty host, which validHost refuses.
    const qsizetype colon = t.indexOf(':');
    const QString host = colon < 0 ? t : t.left(colon);
    if (!validHost(host)) return {std::nullopt, QStringLiteral("Sunucu adı geçersiz. ") + kFormHint};
    if (colon >= 0) {
        const QString port = t.mid(colon + 1);
        static const QRegularExpression digits(QStringLiteral("^\\d{1,5}$"));
        // At most five digits means toInt can't overflow; the range test then refuses 0 and 65536
        // to 99999. A colon with nothing after it fails the pattern.
        bool ok = digits.match(port).hasMatch();
        const int p = ok ? port.toInt() : 0;
        if (!ok || p < 1 || p > 65535)
            return {std::nullopt, QStringLiteral("Port 1 ile 65535 arasında bir sayı olmalı. ") + kFormHint};
    }
    // The trimmed text is returned as typed, not rebuilt from host and number, so a port written
    // "00080" keeps its zeros.
    return {t, {}};
}

std::optional<QString> askRelayAddress(QWidget* parent, const QString& current) {
    QDialog dlg(parent);
    dlg.setObjectName(QStringLiteral("relayDialog"));
    dlg.setWindowTitle(QStringLiteral("Relay sunucusu"));
    dlg.setModal(true);
    auto* layout = new QVBoxLayout(&dlg);
    auto* intro = new QLabel(QStringLiteral("ID ile bağlantılarda kullanılan relay sunucusunun adresi:"), &dlg);
    intro->setWordWrap(true);
    auto* field = new QLineEdit(current, &dlg);
    field->setObjectName(QStringLiteral("relayField"));
    field->setMinimumWidth(320);
    auto* error = new QLabel(&dlg);
    error->setObjectName(QStringLiteral("relayError"));
    error->setWordWrap(true);
    QPalette pal = error->palette();
    pal.setColor(QPalette::WindowText, Brand::danger());
    error->setPalette(pal);
    error->hide();
    auto* buttons = new QDialogButtonBox(&dlg);
    QPushButton* save = buttons->addButton(QStringLiteral("Kaydet"), QDialogButtonBox::AcceptRole);
    buttons->addButton(QStringLiteral("Vazgeç"), QDialogButtonBox::RejectRole);
    save->setDefault(true);
    layout->addWidget(intro);
    layout->addWidget(field);
    layout->addWidget(error);
    layout->addWidget(buttons);

    std::optional<QString> result;
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dlg, &QDialog::reject);
    // Saving goes through this check instead of straight to accept, so a refused address leaves
    // the dialog open. Capturing locals by reference works because exec runs inside this function.
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dlg, [&] {
        const RelayAddressCheck c = checkRelayAddress(field->text());
        if (!c.address) {
            error->setText(c.error);
            error->show();
            field->setFocus();
            return;
        }
        result = c.address;
        dlg.accept();
    });
    field->selectAll();
    if (dlg.exec() != QDialog::Accepted) return std::nullopt;
    return result;
}

}  // namespace morvask
