#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>

namespace tallyfern {

// Owning handles for the GLib types this module touches: nothing is freed by hand.
struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GVariantUnref {
  void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

struct GMainContextUnref {
  void operator()(GMainContext* context) const { g_main_context_unref(context); }
};
using GMainContextPtr = std::unique_ptr<GMainContext, GMainContextUnref>;

struct GSourceDestroy {
  void operator()(GSource* source) const {
    g_source_destroy(source);
    g_source_unref(source);
  }
};
// A source attached to a context, taken off it when the handle goes.
using GSourcePtr = std::unique_ptr<GSource, GSourceDestroy>;

// An error reply as "name: message" ("no details" when the message is empty); any other
// error by its own message.
std::string describe_gerror(const GError* error);

}  // namespace tallyfern
