#include "core/keychain.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string_view>

#include "core/utf8.h"

namespace morvask {

namespace {

// Matching ignores the schema name, so items stored by other tools
// (secret-tool) with the same attributes are found too.
const SecretSchema* schema() {
    static const SecretSchema s = {
        "org.morvask.Password",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

// Without a session bus GLib would try to autolaunch one through X11, which
// can hang or start stray daemons; treat that as "no Secret Service".
bool sessionBusReachable() {
    if (const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS"); addr && *addr) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    struct stat st{};
    return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0;
}

bool validUtf8Text(const std::string& s) { return validUtf8(s) == s; }

}  // namespace

bool Keychain::set(const std::string& value, const std::string& service, const std::string& account) {
    if (!validUtf8Text(value) || !sessionBusReachable()) return false;
    remove(service, account);
    const std::string label = service + " (" + account + ")";
    GError* err = nullptr;
    const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                                   nullptr, &err, "service", service.c_str(), "account",
                                                   account.c_str(), nullptr);
    if (err) g_error_free(err);
    return ok == TRUE && !err;
}

std::optional<std::string> Keychain::get(const std::string& service, const std::string& account) {
    if (!sessionBusReachable()) return std::nullopt;
    GError* err = nullptr;
    gchar* pw = secret_password_lookup_sync(schema(), nullptr, &err, "service", service.c_str(), "account",
                                            account.c_str(), nullptr);
    if (err) {
        g_error_free(err);
        if (pw) secret_password_free(pw);
        return std::nullopt;
    }
    if (!pw) return std::nullopt;
    std::string value(pw);
    secret_password_free(pw);
    if (!validUtf8Text(value)) return std::nullopt;
    return value;
}

void Keychain::remove(const std::string& service, const std::string& account) {
    if (!sessionBusReachable()) return;
    GError* err = nullptr;
    // Clear repeats until nothing matches, so duplicates from other tools go too.
    for (int i = 0; i < 16; ++i) {
        const gboolean removed = secret_password_clear_sync(schema(), nullptr, &err, "service", service.c_str(),
                                                            "account", account.c_str(), nullptr);
        if (err) {
            g_error_free(err);
            err = nullptr;
            break;
        }
        if (!removed) break;
    }
}

}  // namespace morvask
