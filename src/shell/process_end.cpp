#include "shell/process_end.h"

#include <fcntl.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <memory>

// Xlib's macros (None, Bool, Status) stay in this file.
#include <X11/Xlib.h>

namespace tallyfern {

namespace {

constexpr std::array<int, 3> kEndSignals{SIGTERM, SIGINT, SIGHUP};

// Shared with the handler, which runs on whichever thread a signal meets.
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<int> arrived_signal{0};  // the first end signal that arrived; 0 before
std::atomic<int> wake_fd{-1};        // the handler writes here to wake the loop

// What each end signal did before it was handled here; the ones the process was started with
// ignored are left alone. Main thread only.
struct Disposition {
  bool handled = false;
  struct sigaction before {};
};
std::array<Disposition, kEndSignals.size()> dispositions;

void on_end_signal(int signal) {
  const int saved_errno = errno;
  int none = 0;
  arrived_signal.compare_exchange_strong(none, signal);
  if (const int fd = wake_fd.load(); fd >= 0) {
    const char byte = 1;
    // A full pipe has woken the loop already.
    (void)!::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

void handle_end_signals() {
  struct sigaction action {};
  action.sa_handler = &on_end_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < kEndSignals.size(); ++i) {
    if (dispositions[i].handled) ::sigaction(kEndSignals[i], &action, nullptr);
  }
}

void restore_end_signals() {
  for (std::size_t i = 0; i < kEndSignals.size(); ++i) {
    if (dispositions[i].handled) ::sigaction(kEndSignals[i], &dispositions[i].before, nullptr);
  }
}

bool ignored(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN;
}

// The pipe that wakes the loop lives as long as the process: a handler may still be writing
// to it, on another thread, when the object that made it has gone.
struct WakePipe {
  int read_end = -1;
  int write_end = -1;
};

const WakePipe& wake_pipe() {
  static const WakePipe pipe = [] {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return WakePipe{};
    return WakePipe{.read_end = ends[0], .write_end = ends[1]};
  }();
  return pipe;
}

gboolean on_wake(gint fd, GIOCondition /*condition*/, gpointer on_signal) {
  char bytes[64];
  while (::read(fd, bytes, sizeof bytes) > 0) {
  }
  const auto& deliver = *static_cast<const std::function<void(int)>*>(on_signal);
  if (const int signal = arrived_signal.load(); signal != 0 && deliver) deliver(signal);
  return G_SOURCE_CONTINUE;
}

}  // namespace

EndSignals::EndSignals(std::function<void(int)> on_signal) : on_signal_(std::move(on_signal)) {
  arrived_signal.store(0);
  const WakePipe& pipe = wake_pipe();
  // Without a way to wake the loop the signals keep ending the process on the spot.
  if (pipe.read_end < 0) return;
  wake_fd.store(pipe.write_end);
  wake_source_ = g_unix_fd_add(pipe.read_end, G_IO_IN, &on_wake, &on_signal_);
  for (std::size_t i = 0; i < kEndSignals.size(); ++i) {
    struct sigaction before {};
    const bool read = ::sigaction(kEndSignals[i], nullptr, &before) == 0;
    // Ignored from the start (`nohup`, a script's background job): whoever started the process
    // wants it to live through that signal.
    dispositions[i] = Disposition{.handled = read && !ignored(before), .before = before};
  }
  handle_end_signals();
}

EndSignals::~EndSignals() {
  restore_end_signals();
  dispositions = {};
  wake_fd.store(-1);
  if (wake_source_ != 0) g_source_remove(wake_source_);
}

int EndSignals::hand_back() {
  restore_end_signals();
  return arrived_signal.load();
}

void EndSignals::take_again() {
  handle_end_signals();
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
