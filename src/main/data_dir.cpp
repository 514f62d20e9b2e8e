#include "main/data_dir.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "common/env.h"

namespace tallyfern {

namespace {

std::optional<std::filesystem::path> home_dir() {
  if (auto home = env_var("HOME"); home && !home->empty()) return *home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && found->pw_dir[0] != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

// The path without `.`, `..` or doubled separators, and without a trailing separator (which
// would also make the system follow a link in the last component).
std::filesystem::path normalised(const std::filesystem::path& path) {
  std::filesystem::path out = path.lexically_normal();
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

bool is_link(const std::filesystem::path& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

}  // namespace

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

int OpenFile::release() {
  return std::exchange(fd_, -1);
}

void OpenFile::reset() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

std::optional<std::filesystem::path> default_app_data_dir() {
  if (auto xdg = env_var("XDG_DATA_HOME"); xdg && xdg->starts_with("/")) {
    return std::filesystem::path(*xdg) / kAppIdentifier;
  }
  if (auto home = home_dir()) return *home / ".local/share" / kAppIdentifier;
  return std::nullopt;
}

std::filesystem::path data_dir_or_fallback(const std::optional<std::filesystem::path>& found) {
  if (found) return *found;
  return temp_dir() / kAppIdentifier;
}

bool is_shared_data_dir(const std::filesystem::path& dir) {
  return normalised(dir).parent_path() == normalised(temp_dir());
}

// Another account could have made the directory, or a link under its name, before us: it could
// then read the screenshots, memos and token we keep there, or hand us its own settings and
// token. So only a directory of ours will do, and it is narrowed before anything goes in.
Result<OpenFile> claim_shared_data_dir(const std::filesystem::path& dir) {
  const std::filesystem::path path = normalised(dir);
  OpenFile handle(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!handle) {
    const int err = errno;
    // The look at the link only words the message; the open above has already refused it.
    if (err == ELOOP || (err == ENOTDIR && is_link(path))) {
      return fail(fmt::format("the data directory {} is a link", path.string()));
    }
    return fail(std::strerror(err));
  }
  struct stat info {};
  if (fstat(handle.get(), &info) != 0) return fail(std::strerror(errno));
  if (info.st_uid != geteuid()) {
    return fail(fmt::format("the data directory {} belongs to another account", path.string()));
  }
  if (fchmod(handle.get(), 0700) != 0) return fail(std::strerror(errno));
  return handle;
}

Result<void> create_data_dir(const std::filesystem::path& dir) {
  const std::filesystem::path target = dir.has_filename() ? dir : dir.parent_path();
  std::error_code ec;
  if (target.has_parent_path()) {
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return fail(ec.message());
  }
  const bool made = mkdir(target.c_str(), 0700) == 0;
  const int err = errno;
  if (is_shared_data_dir(target)) {
    if (!made && err != EEXIST) return fail(std::strerror(err));
    // Even one just made is checked: it is the open directory that counts, not the name.
    if (auto claimed = claim_shared_data_dir(target); !claimed) return fail(claimed.error());
    return {};
  }
  if (made) return {};
  if (err == EEXIST && std::filesystem::is_directory(target, ec)) return {};
  return fail(std::strerror(err));
}

Result<OpenFile> open_data_file(const std::filesystem::path& dir, const char* name, int flags,
                                mode_t mode) {
  if (!is_shared_data_dir(dir)) {
    OpenFile file(open((dir / name).c_str(), flags | O_CLOEXEC, mode));
    if (!file) return fail(std::strerror(errno));
    return file;
  }

  auto claimed = claim_shared_data_dir(dir);
  if (!claimed) return fail(claimed.error());
  const std::filesystem::path shown = normalised(dir) / name;
  // A file put in before the directory was narrowed may be anyone's: no link is followed, a
  // pipe does not hold the open up (a regular file ignores O_NONBLOCK), and nothing is cut
  // short before the file proves ours.
  OpenFile file(
      openat(claimed->get(), name, (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (!file) {
    if (errno == ELOOP) return fail(fmt::format("{} is a link", shown.string()));
    return fail(std::strerror(errno));
  }
  struct stat info {};
  if (fstat(file.get(), &info) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(info.st_mode)) return fail(fmt::format("{} is not a regular file", shown.string()));
  if (info.st_uid != geteuid()) {
    return fail(fmt::format("{} belongs to another account", shown.string()));
  }
  if (fchmod(file.get(), 0600) != 0) return fail(std::strerror(errno));
  if ((flags & O_TRUNC) != 0 && ftruncate(file.get(), 0) != 0) return fail(std::strerror(errno));
  return file;
}

Result<std::string> read_data_file(const std::filesystem::path& dir, const char* name) {
  auto file = open_data_file(dir, name, O_RDONLY);
  if (!file) return fail(file.error());
  std::string bytes;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(file->get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::strerror(errno));
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace tallyfern
