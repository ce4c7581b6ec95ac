// Owners of GLib references, each giving its object back with the library's own release function
// when it goes out of scope, and signal handlers as GLib connects them.
#pragma once

#include <glib-object.h>

#include <memory>

namespace harvelo::fw::gtk {

template <auto Release>
struct Released {
  template <class T>
  void operator()(T* object) const {
    Release(object);
  }
};

// One reference to a GObject.
template <class T>
using GObjectPtr = std::unique_ptr<T, Released<&g_object_unref>>;

// A string GLib allocated.
using GCharPtr = std::unique_ptr<gchar, Released<&g_free>>;

using GBytesPtr = std::unique_ptr<GBytes, Released<&g_bytes_unref>>;
using GErrorPtr = std::unique_ptr<GError, Released<&g_error_free>>;

// A handler function as g_signal_connect takes it.
template <class F>
GCallback callback(F f) {
  return reinterpret_cast<GCallback>(f);
}

}  // namespace harvelo::fw::gtk
