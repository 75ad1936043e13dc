#pragma once

// Owners of GLib values and GObject references: what a holder owns is released on every way
// out of a scope, early returns included, and never twice.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <glib-object.h>

namespace quarn::base {

// The deleter of a unique_ptr whose value Free releases.
template <auto Free>
struct GFree {
  template <class T>
  void operator()(T* value) const {
    Free(value);
  }
};

// The sole owner of a value that Free releases (g_free, g_error_free, g_variant_unref, ...).
template <class T, auto Free>
using GOwned = std::unique_ptr<T, GFree<Free>>;

using GChars = GOwned<gchar, g_free>;
using GErrorPtr = GOwned<GError, g_error_free>;
using GVariantPtr = GOwned<GVariant, g_variant_unref>;
using GBytesPtr = GOwned<GBytes, g_bytes_unref>;
using GSourcePtr = GOwned<GSource, g_source_unref>;
using GMainLoopPtr = GOwned<GMainLoop, g_main_loop_unref>;
using GMainContextPtr = GOwned<GMainContext, g_main_context_unref>;

// One counted reference of a value that Ref and Unref count: copies take a reference of their
// own, destruction drops one.
template <class T, auto Ref, auto Unref>
class Counted {
 public:
  Counted() = default;
  // Takes over the reference the caller holds (what a *_new function hands out).
  static Counted adopt(T* value) {
    Counted out;
    out.value_ = value;
    return out;
  }
  // Takes a reference of its own to a value that someone else holds.
  static Counted retain(T* value) {
    if (value) Ref(value);
    return adopt(value);
  }

  Counted(const Counted& other) : value_(other.value_) {
    if (value_) Ref(value_);
  }
  Counted(Counted&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}
  Counted& operator=(Counted other) noexcept {
    std::swap(value_, other.value_);
    return *this;
  }
  ~Counted() { reset(); }

  T* get() const { return value_; }
  explicit operator bool() const { return value_ != nullptr; }
  void reset() {
    if (auto* value = std::exchange(value_, nullptr)) Unref(value);
  }

 private:
  T* value_ = nullptr;
};

template <class T>
using GRef = Counted<T, g_object_ref, g_object_unref>;

// The error's message, or fallback without one; takes the error over.
inline std::string error_text(GErrorPtr error, std::string_view fallback = "unknown error") {
  return error && error->message ? error->message : std::string(fallback);
}

}  // namespace quarn::base
