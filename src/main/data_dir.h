#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"

namespace tallyfern {

inline constexpr const char* kAppIdentifier = "com.tallyfern.tracker";

// `$XDG_DATA_HOME` when absolute, else `.local/share` under the home directory, joined with the
// application identifier; nothing when no home directory can be found.
std::optional<std::filesystem::path> default_app_data_dir();

// The data directory to use: `found`, else the identifier under the temporary directory.
std::filesystem::path data_dir_or_fallback(const std::optional<std::filesystem::path>& found);

// Whether `dir` lies directly in the temporary directory (compared as lexically normalised
// paths): the fallback above, or a data home that names the temporary directory. Every account
// can make a directory there first under our predictable name.
bool is_shared_data_dir(const std::filesystem::path& dir);

// Closes a file descriptor on every way out.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile() { reset(); }
  OpenFile(OpenFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  OpenFile& operator=(OpenFile&& other) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Hands the descriptor over to the caller, who closes it.
  int release();

 private:
  void reset();
  int fd_;
};

// The data directory `dir` in the shared temporary directory, opened without following a link,
// once it proves to be a directory of this account's own, narrowed to 0700. Anything else is
// refused with a message that says why.
Result<OpenFile> claim_shared_data_dir(const std::filesystem::path& dir);

// Creates the data directory for its owner alone (0700: it holds screenshots, memos and the
// device token), and any missing parents with the usual mode. Elsewhere than in the shared
// temporary directory a directory that is already there is left as it is; in it, the directory
// must pass `claim_shared_data_dir`. The error is the system's text ("Not a directory") or the
// refusal.
Result<void> create_data_dir(const std::filesystem::path& dir);

// Opens the file `name` in the data directory `dir` with the open(2) `flags` (and `mode` when
// it is created). Elsewhere than in the shared temporary directory this is a plain open. In it,
// the directory must pass `claim_shared_data_dir`, and the file must be reached without
// following a link and be a regular file of this account's own; it is narrowed to 0600, and only
// then truncated when `flags` asks for it. The error is the system's text or the refusal.
Result<OpenFile> open_data_file(const std::filesystem::path& dir, const char* name, int flags,
                                mode_t mode = 0600);

// The whole content of the file `name` in the data directory, opened as `open_data_file` does.
Result<std::string> read_data_file(const std::filesystem::path& dir, const char* name);

}  // namespace tallyfern
