#include "capture/private_dir.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "capture/file_util.h"
#include "common/env.h"

namespace tallyfern {

namespace {

void remove_process_dir_at_quick_exit();

class ProcessDir {
 public:
  ~ProcessDir() { remove_if_empty(); }

  Result<std::filesystem::path> get() {
    std::lock_guard lock(mutex_);
    if (path_ && is_private_dir(*path_)) return *path_;
    auto made = make_private_dir(temp_dir(), fmt::format("tallyfern-{}-", ::getpid()));
    if (!made) return made;
    // The window's process ends through quick_exit, which runs no destructors.
    if (!path_) std::at_quick_exit(&remove_process_dir_at_quick_exit);
    path_ = *made;
    return *made;
  }

  void remove_if_empty() {
    std::lock_guard lock(mutex_);
    if (path_) ::rmdir(path_->c_str());  // only succeeds when empty, which is what we want
  }

 private:
  std::mutex mutex_;
  std::optional<std::filesystem::path> path_;
};

ProcessDir& process_dir() {
  static ProcessDir dir;
  return dir;
}

void remove_process_dir_at_quick_exit() {
  process_dir().remove_if_empty();
}

}  // namespace

bool is_private_dir(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

Result<std::filesystem::path> make_private_dir(const std::filesystem::path& parent,
                                               const std::string& prefix) {
  std::error_code ignored;
  std::filesystem::create_directories(parent, ignored);
  std::string pattern = (parent / (prefix + "XXXXXX")).native();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail(fmt::format("{}: {}", (parent / prefix).native(), system_error_text(errno)));
  }
  return std::filesystem::path(pattern);
}

Result<std::filesystem::path> process_private_dir() {
  return process_dir().get();
}

void remove_process_private_dir() {
  process_dir().remove_if_empty();
}

}  // namespace tallyfern
