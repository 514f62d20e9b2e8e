/*
 * Hands a callable to GLib's default main context. The callable is copied to the heap so it
 * outlives the caller; run_once runs it once, and destroy frees it afterwards.
 */
#include "shell/main_thread.h"

#include <glib.h>

namespace tallyfern {

namespace {

gboolean run_once(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void destroy(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

}  // namespace

void run_on_main_thread(std::function<void()> work) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, &run_once,
                             new std::function<void()>(std::move(work)), &destroy);
}

}  // namespace tallyfern
