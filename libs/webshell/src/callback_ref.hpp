#pragma once
// A strong reference that rides through a GLib callback as its user data, so the object outlives
// the operation the callback ends. The one place such references are made and freed.
#include <glib.h>

#include <memory>
#include <utility>

namespace webshell {

template <class T>
struct CallbackRef {
  static gpointer make(std::shared_ptr<T> p) { return new std::shared_ptr<T>(std::move(p)); }
  // For a callback called once: takes the reference back and frees what carried it.
  static std::shared_ptr<T> take(gpointer data) {
    std::unique_ptr<std::shared_ptr<T>> box(static_cast<std::shared_ptr<T>*>(data));
    return std::move(*box);
  }
  // For a callback GLib may call again (a source): the object, the reference staying with GLib.
  static T& get(gpointer data) { return **static_cast<std::shared_ptr<T>*>(data); }
  // The GDestroyNotify for a reference GLib lets go of itself.
  static void release(gpointer data) { delete static_cast<std::shared_ptr<T>*>(data); }
};

}  // namespace webshell
