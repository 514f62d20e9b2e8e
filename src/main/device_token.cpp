#include "main/device_token.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/text.h"
#include "main/data_dir.h"

namespace tallyfern {

namespace {
constexpr const char* kTokenFile = "device_token";
}

std::optional<std::string> read_device_token(const std::filesystem::path& data_dir) {
  const auto bytes = read_data_file(data_dir, kTokenFile);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  std::string token = trim_unicode_whitespace(*bytes);
  if (token.empty()) return std::nullopt;
  return token;
}

Result<void> write_device_token(const std::filesystem::path& data_dir, const std::string& token) {
  if (auto created = create_data_dir(data_dir); !created) return fail(created.error());
  // Created owner-only, so the token is never readable by others, not even for a moment.
  auto file = open_data_file(data_dir, kTokenFile, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (!file) return fail(file.error());
  const int fd = file->release();
  // A file left from before may carry looser bits: tighten them before the new token goes in.
  while (fchmod(fd, 0600) != 0 && errno == EINTR) {
  }
  std::size_t written = 0;
  while (written < token.size()) {
    const ssize_t n = write(fd, token.data() + written, token.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      close(fd);
      return fail(std::strerror(err));
    }
    written += static_cast<std::size_t>(n);
  }
  if (close(fd) != 0) return fail(std::strerror(errno));
  return {};
}

Result<void> remove_device_token(const std::filesystem::path& data_dir) {
  if (!is_shared_data_dir(data_dir)) {
    const std::filesystem::path path = data_dir / kTokenFile;
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return fail(std::strerror(errno));
    return {};
  }
  auto dir = claim_shared_data_dir(data_dir);
  if (!dir) {
    // Where no directory is there is no token to remove; one that is not ours is left alone.
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(data_dir, ec))) return {};
    return fail(dir.error());
  }
  if (unlinkat(dir->get(), kTokenFile, 0) != 0 && errno != ENOENT) {
    return fail(std::strerror(errno));
  }
  return {};
}

}  // namespace tallyfern
