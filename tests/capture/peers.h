#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/image.h"

namespace tallyfern::testing {

// A fresh directory under the temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A child process started without a shell and stopped (SIGTERM, then reaped) on destruction.
class Child {
 public:
  Child() = default;
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;

  // Starts `argv`; the child's fd `report_fd` is the write end of a pipe whose first line is
  // returned by `first_line`.
  static Child start_reporting(std::vector<std::string> argv, int report_fd);
  std::string first_line() const { return line_; }
  void stop();

 private:
  pid_t pid_ = -1;
  std::string line_;
};

// Xvfb on a free display number, with RandR.
class Xvfb {
 public:
  Xvfb(int width = 1280, int height = 800);
  const std::string& display() const { return display_; }

  // Fills the root window with `background` (0xRRGGBB) and draws 5-pixel stripes of `foreground`
  // every 50 pixels (x = 0, 50, ...),
  // straight onto the screen with core X requests.
  void paint(std::uint32_t background, std::uint32_t foreground) const;

 private:
  Child child_;
  std::string display_;
};

// A private session bus that activates nothing: its only peers are those the test starts.
class PrivateBus {
 public:
  PrivateBus();
  const std::string& address() const { return address_; }
  void stop() { child_.stop(); }

 private:
  Child child_;
  std::string address_;
};

// Runs `argv` with `env` (as NAME=value texts) and returns its exit code and standard output.
// A child still running after `guard` is killed and reported with exit code -1, so a program
// that never ends fails its test instead of holding the whole suite.
struct ProcessResult {
  int exit_code = -1;
  std::string out;
};
ProcessResult run_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          std::chrono::seconds guard = std::chrono::seconds(120));

// A service on the bus that owns `name` and hands every method call it receives to `handler`
// on a thread of its own (so the handler may send replies and signals freely).
class FakeService {
 public:
  using Handler = std::function<void(GDBusConnection*, GDBusMessage*)>;
  FakeService(const std::string& address, const std::string& name, Handler handler);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  GDBusConnection* connection() const { return connection_; }
  int calls_received() const;

 private:
  static GDBusMessage* filter(GDBusConnection*, GDBusMessage*, gboolean, gpointer);
  void serve();

  Handler handler_;
  GDBusConnection* connection_ = nullptr;
  guint filter_id_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<GDBusMessage*> calls_;
  int received_ = 0;
  bool stopping_ = false;
  std::thread worker_;
};

// Sends a method reply with `body` (may be nullptr for an empty body).
void send_reply(GDBusConnection* connection, GDBusMessage* call, GVariant* body);
void send_error_reply(GDBusConnection* connection, GDBusMessage* call, const char* name,
                      const char* message);

// Test pictures.
Image pattern_image(std::uint32_t width, std::uint32_t height, ColorType color = ColorType::Rgb,
                    std::uint8_t depth = 8);
std::vector<std::uint8_t> png_bytes(const Image& image);
void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
void write_file(const std::filesystem::path& path, const std::string& text);

}  // namespace tallyfern::testing
