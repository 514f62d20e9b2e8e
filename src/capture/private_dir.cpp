#include "capture/private_dir.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>

#include "capture/file_util.h"
#include "common/env.h"

namespace tallyfern {

namespace {

class ProcessDir {
 public:
  ~ProcessDir() {
    if (path_) ::rmdir(path_->c_str());  // only succeeds when empty, which is what we want
  }

  Result<std::filesystem::path> get() {
    std::lock_guard lock(mutex_);
    if (path_ && is_private_dir(*path_)) return *path_;
    auto made = make_private_dir(temp_dir(), fmt::format("tallyfern-{}-", ::getpid()));
    if (!made) return made;
    path_ = *made;
    return *made;
  }

 private:
  std::mutex mutex_;
  std::optional<std::filesystem::path> path_;
};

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
  static ProcessDir dir;
  return dir.get();
}

}  // namespace tallyfern
