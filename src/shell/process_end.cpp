#include "shell/process_end.h"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <atomic>
#include <memory>

// Xlib's macros (None, Bool, Status) stay in this file.
#include <X11/Xlib.h>

namespace tallyfern {

EndSignals::EndSignals(std::function<void(int)> on_signal) : on_signal_(std::move(on_signal)) {
  constexpr std::array<int, 3> kSignals{SIGTERM, SIGINT, SIGHUP};
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    watched_[i] = Watched{.owner = this, .signal = kSignals[i]};
    watched_[i].source = g_unix_signal_add(kSignals[i], &EndSignals::on_source, &watched_[i]);
  }
}

EndSignals::~EndSignals() {
  for (const Watched& watched : watched_) {
    if (watched.source != 0) g_source_remove(watched.source);
    // GLib leaves its own handler in place; the signal ends the process again from here on.
    ::signal(watched.signal, SIG_DFL);
  }
}

int EndSignals::on_source(void* data) {
  auto* watched = static_cast<Watched*>(data);
  if (watched->owner->on_signal_) watched->owner->on_signal_(watched->signal);
  return G_SOURCE_CONTINUE;
}

namespace {

struct LossWatch {
  Display* display = nullptr;  // the window's connection
  std::function<void()> before_exit;
  XIOErrorHandler toolkit_handler = nullptr;
};

// Xlib calls its I/O error handler on whichever thread met the break, for any connection.
std::atomic<LossWatch*> watch{nullptr};

int on_io_error(Display* display) {
  LossWatch* current = watch.load();
  // Returning hands the break on to that connection's own exit handler.
  if (current == nullptr || display != current->display) return 0;
  if (current->before_exit) current->before_exit();
  return current->toolkit_handler != nullptr ? current->toolkit_handler(display) : 0;
}

}  // namespace

DisplayLossWatch::DisplayLossWatch(std::function<void()> before_exit) {
  GdkDisplay* shown = gdk_display_get_default();
  if (shown == nullptr || !GDK_IS_X11_DISPLAY(shown)) return;
  auto created = std::make_unique<LossWatch>();
  created->display = gdk_x11_display_get_xdisplay(shown);
  created->before_exit = std::move(before_exit);
  created->toolkit_handler = XSetIOErrorHandler(&on_io_error);
  watch.store(created.release());
}

DisplayLossWatch::~DisplayLossWatch() {
  std::unique_ptr<LossWatch> current(watch.exchange(nullptr));
  if (current) XSetIOErrorHandler(current->toolkit_handler);
}

}  // namespace tallyfern
