#include "capture/self_test.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <thread>

#include "capture/capture.h"
#include "capture/png_codec.h"
#include "capture/private_dir.h"
#include "capture/text_util.h"
#include "common/env.h"

#ifndef TALLYFERN_VERSION
#define TALLYFERN_VERSION "0.1.20"
#endif

namespace tallyfern {

namespace {

constexpr std::uint32_t kSelfTestWidth = 1440;
constexpr std::size_t kSampleStep = 997;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool is_regular_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The folder the shots go to: "tallyfern-capture-test" in the temporary directory, ours and
// private. When that name is a link or belongs to someone else, a fresh private folder is
// used instead, so nobody can redirect or read the shots.
std::filesystem::path prepare_test_folder() {
  const std::filesystem::path base = temp_dir();
  const std::filesystem::path folder = base / "tallyfern-capture-test";
  std::error_code ignored;
  std::filesystem::create_directories(base, ignored);
  if (::mkdir(folder.c_str(), 0700) == 0) return folder;
  struct stat info {};
  if (::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid()) {
    return folder;
  }
  if (auto fresh = make_private_dir(base, "tallyfern-capture-test-")) return *fresh;
  return folder;
}

// Writes without following a link planted at the file's name.
void write_shot(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) return;
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(file.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

void print(std::ostream& out, const std::string& text) {
  out << text;
  out.flush();
}

SelfTestHooks real_hooks() {
  return {[] { return capture_screenshot(kSelfTestWidth, false); },
          [](std::chrono::seconds pause) { std::this_thread::sleep_for(pause); }, &std::cout};
}

}  // namespace

const std::vector<std::string>& probed_tools() {
  static const std::vector<std::string> names{
      "grim", "gnome-screenshot", "spectacle", "xfce4-screenshooter", "scrot", "maim"};
  return names;
}

std::vector<std::string> find_installed_tool(const std::vector<std::string>& names,
                                             const std::optional<std::string>& search_path) {
  std::vector<std::string> found;
  if (!search_path) return found;
  for (const std::string& name : names) {
    std::size_t start = 0;
    while (start <= search_path->size()) {
      const std::size_t end = std::min(search_path->find(':', start), search_path->size());
      std::string dir = search_path->substr(start, end - start);
      if (dir.empty()) dir = ".";
      if (is_regular_file(dir + "/" + name)) {
        found.push_back(name);
        break;
      }
      start = end + 1;
    }
  }
  return found;
}

bool looks_blank(const Image& rgba) {
  const std::size_t pixels = std::size_t{rgba.width} * rgba.height;
  if (pixels == 0 || rgba.pixels.size() < pixels * 4) return true;
  const std::uint8_t* first = rgba.pixels.data();
  for (std::size_t i = kSampleStep; i < pixels; i += kSampleStep) {
    if (std::memcmp(first, rgba.pixels.data() + i * 4, 4) != 0) return false;
  }
  return true;
}

int capture_self_test(std::uint32_t count) {
  return capture_self_test(count, real_hooks());
}

int capture_self_test(std::uint32_t count, const SelfTestHooks& hooks) {
  std::ostream& out = *hooks.out;
  const std::vector<std::string> installed =
      find_installed_tool(probed_tools(), utf8_env_var("PATH"));
  print(out, "Tallyfern tracker — screen capture self-test\n\n");
  print(out, fmt::format("  app version   : {}\n", TALLYFERN_VERSION));
  print(out, fmt::format("  platform      : {}\n", "linux"));
  print(out, fmt::format("  session type  : {}{}\n",
                         utf8_env_var("XDG_SESSION_TYPE").value_or("(unset)"),
                         env_var("WAYLAND_DISPLAY") ? " (WAYLAND_DISPLAY set)" : ""));
  print(out, fmt::format("  desktop       : {}\n",
                         utf8_env_var("XDG_CURRENT_DESKTOP").value_or("(unset)")));
  print(out, fmt::format("  screenshot CLI: {}\n",
                         installed.empty() ? "none installed (the desktop portal will be used)"
                                           : fmt::format("{}", fmt::join(installed, ", "))));
  print(out, "\n");

  const std::filesystem::path folder = prepare_test_folder();
  std::uint32_t usable = 0;
  for (std::uint32_t i = 1; i <= count; ++i) {
    const auto started = std::chrono::steady_clock::now();
    auto png = hooks.shoot();
    if (!png) {
      print(out, fmt::format("  shot {}/{}: FAILED — {}\n", i, count, png.error().message()));
    } else {
      auto decoded = decode_png(*png);
      const std::uint32_t width = decoded ? decoded->width : 0;
      const std::uint32_t height = decoded ? decoded->height : 0;
      const bool blank = !decoded || looks_blank(to_rgba8(*decoded));
      const std::filesystem::path saved = folder / fmt::format("shot-{}.png", i);
      write_shot(saved, *png);
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - started);
      print(out, fmt::format("  shot {}/{}: OK  {}x{}  {} KB  {} ms  {}\n", i, count, width, height,
                             png->size() / 1024, elapsed.count(),
                             blank ? "⚠ IMAGE LOOKS BLANK — capture returned an empty screen"
                                   : "content OK"));
      print(out, fmt::format("             saved {}\n", saved.native()));
      if (!blank) ++usable;
    }
    if (i < count) hooks.sleep(std::chrono::seconds(2));
  }
  print(out, "\n");
  if (usable == count) {
    print(out, fmt::format("RESULT: PASS — {}/{} screenshots captured with real content.\n", usable,
                           count));
    print(out, "Open the files above to confirm they show your screen, then delete them.\n");
    return 0;
  }
  print(out,
        fmt::format("RESULT: FAIL — {}/{} usable. Paste this output to support.\n", usable, count));
  return 1;
}

}  // namespace tallyfern
