#include "core/keychain.h"

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <atomic>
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

// A Secret Service that does not answer (a daemon that hangs, a prompt to
// unlock that nobody can see) must not freeze the window that asked: every
// call is given kCallLimit, and once one has run out the store counts as
// absent for kQuietAfterStall, so that the next calls fail at once instead
// of each waiting again.
constexpr gint64 kCallLimitUs = 3'000'000;
constexpr gint64 kQuietAfterStallUs = 30'000'000;
std::atomic<gint64> quietUntil{0};

bool serviceUsable() { return sessionBusReachable() && g_get_monotonic_time() >= quietUntil.load(); }

// Runs one asynchronous libsecret call on a main context of its own and
// waits at most kCallLimit for its result; a call still running then is
// cancelled. `start(cancellable, callback, data)` begins the call. The
// result, or null when the call was cancelled or never ended.
template <class Start>
GAsyncResult* runBounded(Start start) {
    struct Wait {
        GAsyncResult* result = nullptr;
    };
    auto* wait = new Wait;
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    GCancellable* cancel = g_cancellable_new();
    start(
        cancel,
        [](GObject*, GAsyncResult* r, gpointer p) { static_cast<Wait*>(p)->result = G_ASYNC_RESULT(g_object_ref(r)); },
        wait);
    const gint64 deadline = g_get_monotonic_time() + kCallLimitUs;
    bool stalled = false;
    // After the cancel, the call ends with its cancelled result at the next
    // turn of the context; a second, short limit covers one that does not.
    gint64 end = deadline;
    while (!wait->result) {
        const gint64 now = g_get_monotonic_time();
        if (now >= end) {
            if (stalled) break;
            stalled = true;
            g_cancellable_cancel(cancel);
            end = now + 500'000;
        }
        GSource* tick = g_timeout_source_new(static_cast<guint>((end - now + 999) / 1000));
        g_source_set_callback(tick, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(tick, ctx);
        g_main_context_iteration(ctx, TRUE);
        g_source_destroy(tick);
        g_source_unref(tick);
    }
    GAsyncResult* result = wait->result;
    // A call that never came back keeps its waiting place: its callback
    // could still run if anything turned this context again.
    if (result) delete wait;
    if (stalled) {
        quietUntil.store(g_get_monotonic_time() + kQuietAfterStallUs);
        if (result) {
            g_object_unref(result);
            result = nullptr;
        }
    }
    g_object_unref(cancel);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
    return result;
}

GHashTable* attributes(const std::string& service, const std::string& account) {
    return secret_attributes_build(schema(), "service", service.c_str(), "account", account.c_str(), nullptr);
}

}  // namespace

bool Keychain::set(const std::string& value, const std::string& service, const std::string& account) {
    if (!validUtf8Text(value) || !serviceUsable()) return false;
    remove(service, account);
    if (!serviceUsable()) return false;
    const std::string label = service + " (" + account + ")";
    GHashTable* attrs = attributes(service, account);
    GAsyncResult* r = runBounded([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
        secret_password_storev(schema(), attrs, SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), c, cb, data);
    });
    g_hash_table_unref(attrs);
    if (!r) return false;
    GError* err = nullptr;
    const gboolean ok = secret_password_store_finish(r, &err);
    g_object_unref(r);
    if (err) g_error_free(err);
    return ok == TRUE && !err;
}

std::optional<std::string> Keychain::get(const std::string& service, const std::string& account) {
    if (!serviceUsable()) return std::nullopt;
    GHashTable* attrs = attributes(service, account);
    GAsyncResult* r = runBounded([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
        secret_password_lookupv(schema(), attrs, c, cb, data);
    });
    g_hash_table_unref(attrs);
    if (!r) return std::nullopt;
    GError* err = nullptr;
    gchar* pw = secret_password_lookup_finish(r, &err);
    g_object_unref(r);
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
    // Clear repeats until nothing matches, so duplicates from other tools go too.
    for (int i = 0; i < 16 && serviceUsable(); ++i) {
        GHashTable* attrs = attributes(service, account);
        GAsyncResult* r = runBounded([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
            secret_password_clearv(schema(), attrs, c, cb, data);
        });
        g_hash_table_unref(attrs);
        if (!r) return;
        GError* err = nullptr;
        const gboolean removed = secret_password_clear_finish(r, &err);
        g_object_unref(r);
        if (err) {
            g_error_free(err);
            return;
        }
        if (!removed) return;
    }
}

}  // namespace morvask
