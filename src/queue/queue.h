#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tallyfern {

// Finalizes a statement prepared on the queue's connection.
struct SqliteStatementFinalizer {
  void operator()(sqlite3_stmt* stmt) const;
};

// One interval waiting in the queue.
struct PendingInterval {
  std::string client_id;
  std::string contract_id;
  std::string started_at;
  std::string ended_at;
  std::string worked_on;
  std::int64_t minutes = 0;
  std::string memo;
  std::int64_t activity_pct = 0;
  std::int64_t keystrokes = 0;
  std::int64_t mouse_clicks = 0;
  std::vector<std::uint8_t> png;  // empty: no screenshot
  std::optional<std::string> screenshot_ref;
  std::string source;

  bool operator==(const PendingInterval&) const = default;
};

// One queued screenshot as the page shows it.
struct RecentScreenshot {
  std::string client_id;
  std::string started_at;
  std::int64_t activity_pct = 0;
  std::string data_url;  // "data:image/png;base64,..."
  std::int64_t png_bytes = 0;
};

// Which screenshots `recent_screenshots` would give, told without reading them: every field an
// element shows, with the picture's size standing in for the picture. This program writes a
// row's screenshot with the row and afterwards only removes it, so the size tells it apart; the
// other fields are small and read as they are, since another program may edit them in the file.
// Equal key lists mean equal answers.
struct RecentScreenshotKey {
  std::string client_id;
  std::string started_at;
  std::int64_t activity_pct = 0;
  std::int64_t png_bytes = 0;

  bool operator==(const RecentScreenshotKey&) const = default;
};

inline RecentScreenshotKey key_of(const RecentScreenshot& shot) {
  return {.client_id = shot.client_id,
          .started_at = shot.started_at,
          .activity_pct = shot.activity_pct,
          .png_bytes = shot.png_bytes};
}

inline constexpr const char* kSourceTracker = "tracker";
inline constexpr const char* kSourceManual = "manual";

// How long a statement waits for the database file while another connection holds it, before
// it fails as busy.
inline constexpr std::chrono::milliseconds kQueueBusyTimeout{5000};

// How long the connection keeps its lock on the database file.
enum class QueueLocking {
  // SQLite's usual locking: only while a statement runs. Other connections (a second copy of
  // the program, the sqlite3 shell) use the file in between, and each statement that finds the
  // file unlocked first looks beside it for a hot journal or a write-ahead log to take in.
  PerStatement,
  // The exclusive lock, taken at opening and kept until the connection closes. SQLite looks
  // beside the file when it opens it and otherwise only after a write that failed; no other
  // connection reads or writes the file meanwhile, and the journal is kept between transactions
  // rather than deleted.
  HeldForLife,
};

// The one connection to the queue database. Every operation holds the queue lock for its whole
// statement; errors carry SQLite's own message.
class Queue {
 public:
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  Result<void> enqueue_interval(const PendingInterval& interval);
  Result<void> delete_pending_row(const std::string& client_id);
  Result<std::int64_t> bump_attempts(const std::string& client_id);
  // Whether the row is still there: the user may delete it while a sync pass holds it.
  Result<bool> is_queued(const std::string& client_id);
  // Oldest first: by created_at, then insertion order.
  Result<std::vector<PendingInterval>> read_batch(std::int64_t limit);
  Result<void> record_upload(const std::string& client_id, const std::string& screenshot_ref);
  Result<void> drop_screenshot(const std::string& client_id);
  Result<std::int64_t> count();
  // Newest first; only rows whose png holds at least one byte.
  Result<std::vector<RecentScreenshot>> recent_screenshots(std::int64_t limit);
  // The rows `recent_screenshots(limit)` would give, in the same order, where a row whose key is
  // in `held` is only named: its screenshot is neither read nor encoded again.
  using RecentRow = std::variant<RecentScreenshotKey, RecentScreenshot>;
  Result<std::vector<RecentRow>> recent_screenshots_besides(
      std::int64_t limit, std::span<const RecentScreenshotKey> held);

  // Which state of the database a read sees: rows this connection has changed, and SQLite's
  // count of commits by other connections to the same file. Equal stamps mean no row changed
  // in between, so an answer read at one stamp holds at the other.
  struct ChangeStamp {
    std::int64_t own_changes = 0;
    std::int64_t others = 0;
    bool operator==(const ChangeStamp&) const = default;
  };
  Result<ChangeStamp> change_stamp();

 private:
  friend Result<std::shared_ptr<Queue>> open_queue(const std::string& path, QueueLocking locking);
  explicit Queue(sqlite3* db) : db_(db) {}

  using KeptStatement = std::unique_ptr<sqlite3_stmt, SqliteStatementFinalizer>;

  // The one integer that `sql` yields, from a statement prepared on first use and kept: the
  // page's once-a-second poll asks for the count and the change stamp each time, and parsing
  // the same text anew every second cost more than running it.
  Result<std::int64_t> kept_single_integer(KeptStatement& kept, const char* sql);

  std::mutex mutex_;
  sqlite3* db_;
  KeptStatement count_statement_;
  KeptStatement data_version_statement_;
};

// Opens (creating when missing) the database at `path` ("`:memory:`" for a private in-memory
// one), creates the table and adds the columns that older files lack.
Result<std::shared_ptr<Queue>> open_queue(const std::string& path,
                                          QueueLocking locking = QueueLocking::PerStatement);

}  // namespace tallyfern
