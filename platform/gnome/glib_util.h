#pragma once
// Owned GLib handles for the GNOME backend: GVariant, GError, GObject.
#include <gio/gio.h>

#include <memory>
#include <string>

namespace morvask::gnome {

struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

struct ObjectUnref {
    void operator()(gpointer o) const { g_object_unref(o); }
};
template <class T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

// A GError to pass as `&err.p`; freed with the holder.
struct Error {
    GError* p = nullptr;
    Error() = default;
    Error(const Error&) = delete;
    Error& operator=(const Error&) = delete;
    ~Error() {
        if (p) g_error_free(p);
    }
    explicit operator bool() const { return p != nullptr; }
    std::string text() const { return p ? p->message : ""; }
};

}  // namespace morvask::gnome
