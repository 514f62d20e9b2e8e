/*
 * Test helpers that start and talk to real peer processes: a scratch directory, child processes
 * that report one line on a chosen descriptor, a runner that captures a program's standard output
 * under a time limit, and a fake D-Bus service. The one-line report is how an Xvfb server gives
 * its display number and a private dbus-daemon gives its address. Child owns its process and is a
 * member of Xvfb and PrivateBus, whose second field is read from its first line, so those members
 * must stay declared in that order. FakeService passes each incoming method call from the GDBus
 * filter to its own worker thread through a mutex-guarded queue. The remaining functions build
 * pattern images and write PNG bytes or text to files.
 */
#include "peers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "capture/png_codec.h"
#include "common/env.h"

extern char** environ;

namespace tallyfern::testing {

namespace {

// Returns pointers into `texts`, ending with the null that exec calls need; they stay valid only
// while `texts` lives and is not resized, so callers keep their own string copies alive until
// exec.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Reads one byte at a time so nothing past the newline is consumed; stops at a newline, at end of
// file or on a read error other than EINTR, and returns what it has without the newline, which is
// empty if the writer closed without writing.
std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (true) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    line.push_back(c);
  }
  return line;
}

}  // namespace

TempDir::TempDir() {
  // Taken once: tests point TMPDIR at their own folders.
  static const std::filesystem::path base = temp_dir();
  // mkdtemp replaces the trailing XXXXXX in place, so after success `pattern` holds the name of
  // the directory it created.
  std::string pattern = (base / "tallyfern-capture-tests-XXXXXX").native();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

Child::~Child() {
  stop();
}

// The source's pid becomes -1, so its destructor's stop does nothing and only this object
// terminates the process.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), line_(std::move(other.line_)) {}

Child Child::start_reporting(std::vector<std::string> argv, int report_fd) {
  int pipe_fds[2];
  // Both ends are close-on-exec so the exec'd program keeps only the copy at report_fd; the parent
  // closes its own write end before reading, or read_line would never see end of file if the child
  // exited silently.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<char*> args = c_strings(argv);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(pipe_fds[1], report_fd);  // dup2 clears close-on-exec on the copy
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  Child child;
  child.pid_ = pid;
  // Blocks until the child writes a newline or every write end is closed, for example when exec
  // fails and the child exits with 127.
  child.line_ = read_line(pipe_fds[0]);
  ::close(pipe_fds[0]);
  // Throwing here destroys the local child, whose destructor sends SIGTERM and reaps the process.
  if (child.line_.empty()) throw std::runtime_error("child reported nothing: " + argv[0]);
  return child;
}

void Child::stop() {
  // Returns at once for a default-constructed, moved-from or already stopped Child, since each
  // holds -1.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // Blocks until the process has exited so no zombie stays behind; a process that ignores SIGTERM
  // keeps this waiting.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

// With -displayfd 9 Xvfb picks a free display number and writes it on descriptor 9, which
// start_reporting joins to its pipe; the display name is ":" plus that line, taken from child_,
// which is initialised first because it is declared before display_.
Xvfb::Xvfb(int width, int height)
    : child_(Child::start_reporting({"Xvfb", "-displayfd", "9", "-screen", "0",
                                     std::to_string(width) + "x" + std::to_string(height) + "x24",
                                     "-nolisten", "tcp", "-noreset", "+extension", "RANDR"},
                                    9)),
      display_(":" + child_.first_line()) {}

void Xvfb::paint(std::uint32_t background, std::uint32_t foreground) const {
  // Opens its own connection for each call and closes it at the end, so nothing X-related is kept
  // between calls.
  xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
  if (xcb_connection_has_error(c) != 0) {
    xcb_disconnect(c);
    throw std::runtime_error("cannot reach Xvfb");
  }
  // Uses the first screen; the GC starts with the background colour as foreground so one rectangle
  // covers the whole root window.
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_gcontext_t gc = xcb_generate_id(c);
  const std::uint32_t values[] = {background};
  xcb_create_gc(c, gc, screen->root, XCB_GC_FOREGROUND, values);
  const xcb_rectangle_t all{0, 0, screen->width_in_pixels, screen->height_in_pixels};
  xcb_poly_fill_rectangle(c, screen->root, gc, 1, &all);
  const std::uint32_t ink[] = {foreground};
  xcb_change_gc(c, gc, XCB_GC_FOREGROUND, ink);
  std::vector<xcb_rectangle_t> blocks;
  // At the default width of 1280 this gives 26 stripes, at x = 0, 50, …, 1250.
  for (std::int16_t x = 0; x < screen->width_in_pixels; x += 50) {
    blocks.push_back({x, 0, 5, screen->height_in_pixels});  // 5-pixel stripes every 50
  }
  xcb_poly_fill_rectangle(c, screen->root, gc, static_cast<std::uint32_t>(blocks.size()),
                          blocks.data());
  xcb_free_gc(c, gc);
  // The reply can only come after the server has handled the earlier requests in order, so the
  // fills are done when this returns; xcb allocates the reply, so it must be freed.
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // wait until drawn
  xcb_disconnect(c);
}

// Not `--session`: the stock session configuration activates whatever services the machine (or
// $XDG_DATA_HOME) has installed, a desktop portal among them.
PrivateBus::PrivateBus()
    : child_(Child::start_reporting({"dbus-daemon", "--config-file=" TALLYFERN_PRIVATE_BUS_CONFIG,
                                     "--nofork", "--nopidfile", "--print-address=9"},
                                    9)),
      address_(child_.first_line()) {}

ProcessResult run_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          std::chrono::seconds guard) {
  // The deadline is fixed once, so the guard bounds the whole run, not each read.
  const auto deadline = std::chrono::steady_clock::now() + guard;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // c_strings needs non-const strings, so the arguments are copied and kept alive until exec.
  std::vector<std::string> argv_copy = argv;
  std::vector<std::string> env_copy = env;
  std::vector<char*> args = c_strings(argv_copy);
  std::vector<char*> envp = c_strings(env_copy);
  const pid_t pid = ::fork();
  // execve does not search PATH, so argv[0] must be a path, and the child gets only `env`, not
  // this process's environment.
  if (pid == 0) {
    ::dup2(pipe_fds[1], 1);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  ProcessResult result;
  char buffer[4096];
  while (true) {
    // Rounding up keeps a remainder below one millisecond from becoming a zero timeout: 0.4 ms
    // left polls for 1 ms; once nothing is left, poll is skipped and the child counts as timed
    // out.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{pipe_fds[0], POLLIN, 0};
    const int polled = left.count() > 0 ? ::poll(&ready, 1, static_cast<int>(left.count())) : 0;
    if (polled < 0 && errno == EINTR) continue;
    // SIGKILL cannot be ignored, so waitpid below returns; the note is appended to the captured
    // output.
    if (polled == 0) {
      ::kill(pid, SIGKILL);
      result.out += "\n[still running after " + std::to_string(guard.count()) + " s: killed]\n";
      break;
    }
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Zero means every write end is closed, which also waits for descendants that inherited
    // standard output.
    if (n <= 0) break;
    result.out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A killed child, or any child ended by a signal, reports -1.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

FakeService::FakeService(const std::string& address, const std::string& name, Handler handler)
    : handler_(std::move(handler)) {
  GError* error = nullptr;
  connection_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection_ == nullptr) {
    const std::string text = error->message;
    g_error_free(error);
    throw std::runtime_error("fake service cannot connect: " + text);
  }
  // Closing the connection in the destructor must not end the test process.
  g_dbus_connection_set_exit_on_close(connection_, FALSE);
  // Added before the name is requested, so calls sent as soon as the name appears are already
  // caught.
  filter_id_ = g_dbus_connection_add_filter(connection_, filter, this, nullptr);
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (reply == nullptr) {
    const std::string text = error->message;
    g_error_free(error);
    throw std::runtime_error("fake service cannot own its name: " + text);
  }
  g_variant_unref(reply);
  // Started last, once the connection and filter are ready; handler_ runs only on this thread.
  worker_ = std::thread([this] { serve(); });
}

FakeService::~FakeService() {
  // The filter is removed first so no call can be queued after the worker stops; calls still
  // queued then are released below without being handled.
  g_dbus_connection_remove_filter(connection_, filter_id_);
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  worker_.join();
  for (GDBusMessage* call : calls_) g_object_unref(call);
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
}

// Counts every method call the filter has taken, whether handled yet or not.
int FakeService::calls_received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

GDBusMessage* FakeService::filter(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                  gpointer self) {
  // Runs on GDBus's own thread; outgoing messages and incoming replies or signals pass through
  // unchanged.
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    return message;
  }
  auto* service = static_cast<FakeService*>(self);
  {
    std::lock_guard lock(service->mutex_);
    service->calls_.push_back(message);  // takes over the reference
    ++service->received_;
  }
  service->ready_.notify_all();
  // Returning nullptr drops the call from GDBus's own processing, leaving it to the worker.
  return nullptr;
}

void FakeService::serve() {
  while (true) {
    GDBusMessage* call = nullptr;
    {
      std::unique_lock lock(mutex_);
      // stopping_ wins over queued calls: on shutdown the worker returns without handling what
      // remains.
      ready_.wait(lock, [this] { return stopping_ || !calls_.empty(); });
      if (stopping_) return;
      call = calls_.front();
      calls_.pop_front();
    }
    // Runs the handler outside the lock, so the filter can keep queueing while it works and it may
    // make blocking calls on connection_.
    handler_(connection_, call);
    g_object_unref(call);
  }
}

void send_reply(GDBusConnection* connection, GDBusMessage* call, GVariant* body) {
  GDBusMessage* reply = g_dbus_message_new_method_reply(call);
  // A floating body is taken over by the message.
  if (body != nullptr) g_dbus_message_set_body(reply, body);
  g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                 nullptr);
  g_object_unref(reply);
}

void send_error_reply(GDBusConnection* connection, GDBusMessage* call, const char* name,
                      const char* message) {
  GDBusMessage* reply = g_dbus_message_new_method_error_literal(call, name, message);
  g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                 nullptr);
  g_object_unref(reply);
}

Image pattern_image(std::uint32_t width, std::uint32_t height, ColorType color,
                    std::uint8_t depth) {
  Image image = make_image(width, height, color, depth);
  for (std::size_t i = 0; i < image.pixels.size(); ++i) {
    // Each byte is its index times 7 plus its row times 13, modulo 256, so neighbouring pixels and
    // rows differ; in a 2×2 RGB image (row_bytes 6), byte 7 gives 49 + 13 = 62.
    image.pixels[i] = static_cast<std::uint8_t>((i * 7 + i / image.row_bytes() * 13) & 0xff);
  }
  return image;
}

std::vector<std::uint8_t> png_bytes(const Image& image) {
  auto png = encode_png(image);
  // encode_png returns the bytes or an error; the error's message becomes the exception text.
  if (!png) throw std::runtime_error(png.error().message());
  return *png;
}

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

}  // namespace tallyfern::testing
