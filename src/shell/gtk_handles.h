#pragma once

#include <glib-object.h>
#include <glib.h>

#include <memory>

namespace tallyfern::gtk {

// Owning handles for the GLib types the shell holds, so no path has to remember a free.
// `adopt` takes over a reference the caller already owns; `retain` adds one of its own.

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};

template <typename T>
using Object = std::unique_ptr<T, GObjectUnref>;

template <typename T>
Object<T> adopt(T* object) {
  return Object<T>(object);
}

template <typename T>
Object<T> retain(T* object) {
  if (object != nullptr) g_object_ref(object);
  return Object<T>(object);
}

struct GFreeDeleter {
  void operator()(gpointer memory) const { g_free(memory); }
};
using Text = std::unique_ptr<gchar, GFreeDeleter>;

struct GErrorDeleter {
  void operator()(GError* error) const {
    if (error != nullptr) g_error_free(error);
  }
};
using ErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

struct GBytesDeleter {
  void operator()(GBytes* bytes) const {
    if (bytes != nullptr) g_bytes_unref(bytes);
  }
};
using Bytes = std::unique_ptr<GBytes, GBytesDeleter>;

struct GVariantDeleter {
  void operator()(GVariant* value) const {
    if (value != nullptr) g_variant_unref(value);
  }
};
using Variant = std::unique_ptr<GVariant, GVariantDeleter>;

// Collects a GError out-parameter: `gtk::ErrorOut error; f(..., error.out());`.
class ErrorOut {
 public:
  ErrorOut() = default;
  ErrorOut(const ErrorOut&) = delete;
  ErrorOut& operator=(const ErrorOut&) = delete;
  GError** out() { return &raw_; }
  ~ErrorOut() {
    if (raw_ != nullptr) g_error_free(raw_);
  }
  explicit operator bool() const { return raw_ != nullptr; }
  const char* message() const { return raw_ != nullptr ? raw_->message : ""; }

 private:
  GError* raw_ = nullptr;
};

}  // namespace tallyfern::gtk
