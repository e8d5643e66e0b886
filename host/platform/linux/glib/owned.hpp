#pragma once
// GLib memory has one owner type here, whatever frees it: Owned<T, Release> holds one pointer (or
// reference) and hands it to Release when it goes. The aliases below name the usual releases:
// g_free for text, g_error_free, g_variant_unref, g_object_unref for any GObject, and a few
// boxed types. A library type with a release of its own (libsecret's SecretValue, a list of
// objects) gets its alias beside the code that uses it.
//
// out() lends the slot to a GLib out-parameter (GError**, gchar**), which keeps the pattern
// `Error error; f(…, error.out())` free of raw pointers.

#include <gio/gio.h>

#include <utility>

namespace selka::glib {

template <class T, auto Release>
class Owned {
 public:
  Owned() = default;
  explicit Owned(T* pointer) noexcept : pointer_(pointer) {}
  Owned(Owned&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) reset(std::exchange(other.pointer_, nullptr));
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { reset(); }

  T* get() const noexcept { return pointer_; }
  T* operator->() const noexcept { return pointer_; }
  explicit operator bool() const noexcept { return pointer_ != nullptr; }

  // Gives up ownership without releasing, for a call that takes it over.
  [[nodiscard]] T* release() noexcept { return std::exchange(pointer_, nullptr); }
  void reset(T* pointer = nullptr) noexcept {
    if (T* old = std::exchange(pointer_, pointer); old != nullptr) Release(old);
  }
  // Releases what it holds and lends its slot to an out-parameter, which fills it.
  T** out() noexcept {
    reset();
    return &pointer_;
  }

 private:
  T* pointer_ = nullptr;
};

namespace detail {
inline void unref_object(gpointer object) { g_object_unref(object); }
}  // namespace detail

using Chars = Owned<gchar, g_free>;
using Error = Owned<GError, g_error_free>;
using Variant = Owned<GVariant, g_variant_unref>;
template <class T>
using Object = Owned<T, detail::unref_object>;
using Bytes = Owned<GBytes, g_bytes_unref>;
using HashTable = Owned<GHashTable, g_hash_table_unref>;
using MainContext = Owned<GMainContext, g_main_context_unref>;
using Source = Owned<GSource, g_source_unref>;
using Uri = Owned<GUri, g_uri_unref>;

// Takes a new reference to a GObject that someone else owns.
template <class T>
Object<T> ref(T* object) {
  return Object<T>(static_cast<T*>(g_object_ref(object)));
}

}  // namespace selka::glib
