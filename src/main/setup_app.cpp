#include "main/setup_app.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/env.h"
#include "main/data_dir.h"
#include "main/device_token.h"

namespace tallyfern {

namespace {

constexpr const char* kQueueFile = "queue.db";
constexpr const char* kFallbackQueueFile = "tallyfern-tracker-queue.db";

// The queue holds screenshots of the user's screen and their memos until they upload, so its
// file is created 0600 when missing and narrowed to 0600 when an earlier version left it wider
// (SQLite gives its journal the same mode). How much more we insist on depends on where it lies.
enum class Place {
  // The data directory is the user's own. A link there is their doing and leads to their queue;
  // a file another account copied in, or one on a mount that keeps no modes (vfat, exFAT, some
  // network shares), still holds their rows. Narrowing is tried, but a file it cannot narrow is
  // opened all the same: falling back would leave those rows behind, never uploaded.
  DataDir,
  // In the shared temporary directory (the fallback file, or a data directory that lies there)
  // someone could plant a file or a link under our name to read our rows or feed us rows to
  // upload as our time: a link is not followed, and only a file of ours alone that we could
  // narrow will do, with side files beside it that are ours alone too.
  SharedTemp,
};

// The files SQLite keeps beside a database: its rollback journal, and its write-ahead log with
// the log's index. On opening it plays back a journal that it finds hot, and it reads a log that
// it finds beside a database that holds pages, whoever put them there: a file planted under one
// of these names would rewrite the queue with someone else's rows.
constexpr const char* kSideFileSuffixes[] = {"-journal", "-wal", "-shm"};

// The side files that SQLite looks for by name again while the queue runs. Even a connection
// that holds the file's lock looks for a hot journal and a log once more after a write that
// failed (a full disk), and it makes its journal at its first write in whatever file it finds
// under that name. The log's index it opens only with a log, and then, holding the lock, it
// keeps the index in memory.
constexpr const char* kHeldSideFileSuffixes[] = {"-journal", "-wal"};

bool narrow_with_fchmod(int fd) {
  return fchmod(fd, 0600) == 0;
}

// Whether the open file `fd` in the shared temporary directory is ours alone: a regular file of
// this account's with no second name (another name could lie where others reach it, or be one
// of our files that someone else linked in), narrowed to 0600. Another account's file is
// refused before its mode is touched.
bool is_ours_alone(int fd, NarrowToOwner narrow) {
  struct stat info {};
  return fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
         info.st_nlink == 1 && narrow(fd);
}

// Whether the file at `path` may hold the queue; anything else counts as a failed open.
bool claim_queue_file(const std::filesystem::path& path, Place place, NarrowToOwner narrow) {
  const bool shared = place == Place::SharedTemp;
  const OpenFile file(
      open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (shared ? O_NOFOLLOW : 0), 0600));
  if (file.get() < 0) return false;
  if (shared) return is_ours_alone(file.get(), narrow);
  struct stat info {};
  if (fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  (void)narrow(file.get());
  return true;
}

// Whether the side file `side` is ours alone, as the database must be; one that is not there
// is fine, unless `make` asks for an empty one of ours in its place. No link is followed and a
// pipe does not hold the open up.
bool side_file_is_ours(const std::string& side, bool make, NarrowToOwner narrow) {
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (make ? O_CREAT : 0);
  const OpenFile file(open(side.c_str(), flags, 0600));
  if (!file) return !make && errno == ENOENT;
  return is_ours_alone(file.get(), narrow);
}

// Whether each side file beside the database at `path` in the shared temporary directory is
// ours alone; one that is not there is fine. A journal of our own, such as a crash leaves,
// passes, and SQLite plays it back as usual. Nothing is created.
bool side_files_are_ours(const std::filesystem::path& path, NarrowToOwner narrow) {
  return std::ranges::all_of(kSideFileSuffixes, [&](const char* suffix) {
    return side_file_is_ours(path.string() + suffix, false, narrow);
  });
}

// Takes the names of the journal and the log beside the database at `path` in the shared
// temporary directory with files of ours, empty ones where none is, before SQLite first looks
// for them; false when a name is held by a file that is not ours alone. Nobody else may remove
// or rename a file of ours there (the temporary directory has its sticky bit, a data directory
// of ours is closed to others), so nothing can be put under those names while the queue runs.
// SQLite counts an empty file as none, writes its journal into ours and keeps it while it holds
// the lock, and leaves an empty log where it is.
bool hold_side_file_names(const std::filesystem::path& path, NarrowToOwner narrow) {
  return std::ranges::all_of(kHeldSideFileSuffixes, [&](const char* suffix) {
    return side_file_is_ours(path.string() + suffix, true, narrow);
  });
}

std::shared_ptr<Queue> open_queue_file(const std::filesystem::path& path, Place place,
                                       NarrowToOwner narrow) {
  const bool shared = place == Place::SharedTemp;
  // The side files are looked at first, so that a queue file they refuse is left untouched.
  if (shared && !side_files_are_ours(path, narrow)) return nullptr;
  if (!claim_queue_file(path, place, narrow)) return nullptr;
  if (shared && !hold_side_file_names(path, narrow)) return nullptr;
  // SQLite looks for a hot journal or a log to take in whenever it takes the file's lock, and
  // by default it leaves the lock between statements. In the shared temporary directory the
  // queue holds the lock for as long as it runs, so that what appears beside the file later
  // is never taken in; a second copy of the program then finds the file locked, waits out the
  // busy time-out and goes on to the next place. Under the home the file stays open to other
  // connections between statements.
  auto queue =
      open_queue(path.string(), shared ? QueueLocking::HeldForLife : QueueLocking::PerStatement);
  return queue ? *queue : nullptr;
}

}  // namespace

std::shared_ptr<Queue> open_queue_with_fallbacks(const std::filesystem::path& data_dir) {
  return open_queue_with_fallbacks(data_dir, narrow_with_fchmod);
}

std::shared_ptr<Queue> open_queue_with_fallbacks(const std::filesystem::path& data_dir,
                                                 NarrowToOwner narrow) {
  // A data directory in the shared temporary directory is used only once it proves ours.
  const bool shared = is_shared_data_dir(data_dir);
  if (!shared || claim_shared_data_dir(data_dir)) {
    const Place place = shared ? Place::SharedTemp : Place::DataDir;
    if (auto queue = open_queue_file(data_dir / kQueueFile, place, narrow)) return queue;
  }
  if (auto queue = open_queue_file(temp_dir() / kFallbackQueueFile, Place::SharedTemp, narrow)) {
    return queue;
  }

  if (auto queue = open_queue(":memory:")) return *queue;
  std::fputs("in-memory sqlite queue\n", stderr);
  std::abort();
}

std::shared_ptr<AppState> setup_app(const std::shared_ptr<AppHandle>& app,
                                    const StartupServices& services) {
  const std::filesystem::path data_dir = data_dir_or_fallback(app->app_data_dir());
  // A failure, or a directory in the shared temporary directory that is not ours, shows again
  // in each step that needs the directory, which then falls back: default settings, the queue
  // in the temporary directory, no stored pairing.
  (void)create_data_dir(data_dir);

  Settings settings = read_settings_file(data_dir / "settings.json");
  std::shared_ptr<Queue> queue = open_queue_with_fallbacks(data_dir);
  const std::string api_base = settings.api_base;
  auto state = std::make_shared<AppState>(data_dir, std::move(settings), std::move(queue));

  if (auto token = read_device_token(data_dir); token && services.make_api_client) {
    set_api_client(*state, services.make_api_client(api_base, *token));
  }

  if (services.start_realtime) services.start_realtime(app, state);
  if (services.start_sync) services.start_sync(state);

  app->manage_state(state);
  return state;
}

}  // namespace tallyfern
