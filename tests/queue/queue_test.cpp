#include "queue/queue.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tallyfern {
namespace {

PendingInterval interval(std::string id, std::vector<std::uint8_t> png = {}) {
  return PendingInterval{.client_id = std::move(id),
                         .contract_id = "contract-1",
                         .started_at = "2026-12-14T09:00:00+00:00",
                         .ended_at = "2026-12-14T09:10:00+00:00",
                         .worked_on = "2026-12-14",
                         .minutes = 10,
                         .memo = "memo",
                         .activity_pct = 55,
                         .keystrokes = 120,
                         .mouse_clicks = 7,
                         .png = std::move(png),
                         .screenshot_ref = std::nullopt,
                         .source = "tracker"};
}

// Runs raw SQL on the queue file through a second connection, as another program could.
void exec_sql(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "");
  sqlite3_free(message);
  sqlite3_close(db);
}

// SQLite's plan for `sql` on the queue file, its steps joined by "; ".
std::string query_plan(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &stmt, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  std::string plan;
  while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
    plan += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3));
    plan += "; ";
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return plan;
}

// Both reads of whole rows in queue order walk an index instead of sorting the rows, each with
// its screenshot, in a temporary b-tree.
void expect_reads_in_index_order(const std::filesystem::path& file) {
  for (const char* order : {"created_at ASC, rowid ASC", "created_at DESC"}) {
    const std::string plan = query_plan(
        file, std::string("SELECT client_id, png FROM pending ORDER BY ") + order + " LIMIT 20");
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << order << ": " << plan;
  }
}

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_queue((dir_ / "queue.db").string());
    ASSERT_TRUE(opened) << opened.error().message();
    queue_ = *opened;
  }
  std::filesystem::path file() const { return dir_ / "queue.db"; }

  testing::TempDir dir_;
  std::shared_ptr<Queue> queue_;
};

TEST_F(QueueTest, RowRoundTripsAndDuplicateClientIdLeavesTheFirst) {
  const PendingInterval first = interval("a", {1, 2, 3});
  ASSERT_TRUE(queue_->enqueue_interval(first));
  PendingInterval second = interval("a", {9});
  second.minutes = 99;
  EXPECT_TRUE(queue_->enqueue_interval(second));

  auto batch = queue_->read_batch(20);
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 1u);
  EXPECT_EQ(batch->front(), first);
  EXPECT_EQ(queue_->count().value_or(-1), 1);
}

// The count is asked for every second from one kept statement: it must follow writes by other
// connections, and hold no read transaction between calls that would keep them from writing.
TEST_F(QueueTest, KeptCountFollowsOtherConnectionsAndBlocksNoWriter) {
  EXPECT_EQ(queue_->count().value_or(-1), 0);
  ASSERT_TRUE(queue_->enqueue_interval(interval("a")));
  EXPECT_EQ(queue_->count().value_or(-1), 1);
  auto other = open_queue(file().string());
  ASSERT_TRUE(other);
  for (const char* id : {"b", "c", "d"}) ASSERT_TRUE((*other)->enqueue_interval(interval(id)));
  EXPECT_EQ(queue_->count().value_or(-1), 4);
  ASSERT_TRUE(queue_->change_stamp());
  exec_sql(file(), "DELETE FROM pending");
  EXPECT_EQ(queue_->count().value_or(-1), 0);
}

TEST_F(QueueTest, EmptyScreenshotIsAZeroLengthBlobNotNull) {
  ASSERT_TRUE(queue_->enqueue_interval(interval("manual")));
  exec_sql(file(), "CREATE TABLE seen AS SELECT typeof(png) AS t, length(png) AS n FROM pending");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file().c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT t, n FROM seen", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "blob");
  EXPECT_EQ(sqlite3_column_int(stmt, 1), 0);
  sqlite3_finalize(stmt);
  sqlite3_close(db);

  // Counted and sent, but never shown as a screenshot.
  EXPECT_EQ(queue_->count().value_or(-1), 1);
  EXPECT_TRUE(queue_->read_batch(20)->front().png.empty());
  EXPECT_TRUE(queue_->recent_screenshots(6)->empty());
}

TEST_F(QueueTest, BatchIsOldestFirstThenInsertionOrder) {
  for (const char* id : {"n1", "n2", "n3"}) ASSERT_TRUE(queue_->enqueue_interval(interval(id)));
  // A row created earlier than the rest (its created_at is in the past) goes first.
  ASSERT_TRUE(queue_->enqueue_interval(interval("old")));
  exec_sql(file(), "UPDATE pending SET created_at='2000-01-01 00:00:00' WHERE client_id='old'");
  exec_sql(file(), "UPDATE pending SET created_at='2000-01-01 00:00:01' WHERE client_id<>'old'");

  auto batch = queue_->read_batch(3);
  ASSERT_TRUE(batch);
  std::vector<std::string> ids;
  for (const auto& row : *batch) ids.push_back(row.client_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"old", "n1", "n2"}));
  expect_reads_in_index_order(file());
}

// Answers are kept for as long as the stamp stays the same, so every way the queue can change
// must move it, and reading must not.
TEST_F(QueueTest, EveryChangeOfTheQueueMovesItsStampAndReadsDoNot) {
  auto ids = [this] {
    std::vector<std::string> shown;
    const std::vector<RecentScreenshot> shots = queue_->recent_screenshots(6).value();
    for (const auto& shot : shots) {
      shown.push_back(shot.client_id + ":" + std::to_string(shot.activity_pct));
    }
    return shown;
  };
  using Ids = std::vector<std::string>;
  ASSERT_TRUE(queue_->enqueue_interval(interval("a", {1})));
  ASSERT_TRUE(queue_->enqueue_interval(interval("b", {2})));
  exec_sql(file(), "UPDATE pending SET created_at='2026-01-01 00:00:0' || rowid");
  const Queue::ChangeStamp first = queue_->change_stamp().value();
  EXPECT_EQ(ids(), (Ids{"b:55", "a:55"}));
  ASSERT_TRUE(queue_->count());
  ASSERT_TRUE(queue_->read_batch(10));
  EXPECT_EQ(queue_->change_stamp().value(), first);

  const struct {
    const char* what;
    std::function<void()> change;
    Ids expected;
  } steps[] = {
      {"another program's write",
       [&] { exec_sql(file(), "UPDATE pending SET activity_pct=9 WHERE client_id='a'"); },
       {"b:55", "a:9"}},
      {"a new row",
       [&] {
         ASSERT_TRUE(queue_->enqueue_interval(interval("c", {3})));
         exec_sql(file(),
                  "UPDATE pending SET created_at='2026-01-01 00:00:09' WHERE "
                  "client_id='c'");
       },
       {"c:55", "b:55", "a:9"}},
      {"an uploaded screenshot",
       [&] { ASSERT_TRUE(queue_->record_upload("c", "ref")); },
       {"b:55", "a:9"}},
      {"a dropped screenshot", [&] { ASSERT_TRUE(queue_->drop_screenshot("b")); }, {"a:9"}},
      {"a deleted row", [&] { ASSERT_TRUE(queue_->delete_pending_row("a")); }, {}},
  };
  for (const auto& step : steps) {
    const Queue::ChangeStamp before = queue_->change_stamp().value();
    step.change();
    EXPECT_NE(queue_->change_stamp().value(), before) << step.what;
    EXPECT_EQ(ids(), step.expected) << step.what;
  }
  const Queue::ChangeStamp settled = queue_->change_stamp().value();
  EXPECT_TRUE(queue_->delete_pending_row("gone"));  // names no row: nothing changed
  EXPECT_EQ(queue_->change_stamp().value(), settled);
}

TEST_F(QueueTest, RecentScreenshotsAreTheSixNewestWithPngs) {
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(queue_->enqueue_interval(interval("s" + std::to_string(i), {0xFF, 0x00})));
    exec_sql(file(), "UPDATE pending SET created_at='2026-01-01 00:00:0" + std::to_string(i) +
                         "' WHERE client_id='s" + std::to_string(i) + "'");
  }
  ASSERT_TRUE(queue_->record_upload("s6", "ref-6"));  // uploaded: no longer shown, still queued

  auto recent = queue_->recent_screenshots(6);
  ASSERT_TRUE(recent);
  std::vector<std::string> ids;
  for (const auto& shot : *recent) ids.push_back(shot.client_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"s5", "s4", "s3", "s2", "s1", "s0"}));
  EXPECT_EQ(recent->front().data_url, "data:image/png;base64,/wA=");
  EXPECT_EQ(recent->front().activity_pct, 55);
  EXPECT_EQ(queue_->count().value_or(-1), 7);

  // The same rows in the same order when some are held already: a held row is only named, and
  // a key that differs in any field the row shows, or in its screenshot's size, is not held.
  const auto key = [](const char* id) {
    return RecentScreenshotKey{.client_id = id,
                               .started_at = "2026-12-14T09:00:00+00:00",
                               .activity_pct = 55,
                               .png_bytes = 2};
  };
  std::vector<RecentScreenshotKey> held = {key("s5"), key("s4"), key("s3"), key("s2"),
                                           key("absent")};
  held[1].started_at = "2026-12-14T09:05:00+00:00";
  held[2].activity_pct = 56;
  held[3].png_bytes = 3;
  auto besides = queue_->recent_screenshots_besides(6, held);
  ASSERT_TRUE(besides);
  ASSERT_EQ(besides->size(), recent->size());
  for (std::size_t i = 0; i < recent->size(); ++i) {
    const Queue::RecentRow& row = (*besides)[i];
    if (i == 0) {
      EXPECT_EQ(std::get<RecentScreenshotKey>(row), held[0]);
    } else {
      ASSERT_TRUE(std::holds_alternative<RecentScreenshot>(row)) << ids[i];
      EXPECT_EQ(std::get<RecentScreenshot>(row).client_id, ids[i]);
      EXPECT_EQ(std::get<RecentScreenshot>(row).data_url, "data:image/png;base64,/wA=");
    }
  }

  auto batch = queue_->read_batch(20);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->back().screenshot_ref, "ref-6");
  EXPECT_TRUE(batch->back().png.empty());
}

TEST_F(QueueTest, AttemptsDeleteAndDropScreenshot) {
  ASSERT_TRUE(queue_->enqueue_interval(interval("a", {1})));
  EXPECT_EQ(queue_->bump_attempts("a").value_or(-1), 1);
  EXPECT_EQ(queue_->bump_attempts("a").value_or(-1), 2);
  EXPECT_FALSE(queue_->bump_attempts("absent"));

  ASSERT_TRUE(queue_->drop_screenshot("a"));
  EXPECT_TRUE(queue_->read_batch(1)->front().png.empty());
  EXPECT_FALSE(queue_->read_batch(1)->front().screenshot_ref.has_value());

  EXPECT_TRUE(queue_->delete_pending_row("absent"));
  EXPECT_TRUE(queue_->delete_pending_row("a"));
  EXPECT_EQ(queue_->count().value_or(-1), 0);
}

TEST_F(QueueTest, ARowIsQueuedUntilDeleted) {
  ASSERT_TRUE(queue_->enqueue_interval(interval("a", {1})));
  EXPECT_EQ(queue_->is_queued("a").value_or(false), true);
  EXPECT_EQ(queue_->is_queued("absent").value_or(true), false);
  ASSERT_TRUE(queue_->delete_pending_row("a"));
  EXPECT_EQ(queue_->is_queued("a").value_or(true), false);
}

TEST(QueueRows, NullSourceReadsAsTrackerAndAWrongTypeFailsTheBatch) {
  testing::TempDir dir;
  // A table written by other means, without the NOT NULL on source.
  exec_sql(dir / "queue.db",
           "CREATE TABLE pending (client_id TEXT PRIMARY KEY, contract_id TEXT, started_at TEXT, "
           "ended_at TEXT, worked_on TEXT, minutes INTEGER, memo TEXT, activity_pct INTEGER, "
           "keystrokes INTEGER, mouse_clicks INTEGER, png BLOB, screenshot_ref TEXT, "
           "attempts INTEGER, source TEXT, created_at TEXT NOT NULL DEFAULT (datetime('now')));"
           "INSERT INTO pending VALUES ('a','k','s','e','w',1,'',0,0,0,NULL,NULL,0,NULL,"
           "'2026-01-01 00:00:00');");
  auto queue = open_queue((dir / "queue.db").string());
  ASSERT_TRUE(queue);
  auto batch = (*queue)->read_batch(20);
  ASSERT_TRUE(batch) << batch.error().message();
  EXPECT_EQ(batch->front().source, "tracker");
  EXPECT_TRUE(batch->front().png.empty());

  exec_sql(dir / "queue.db", "UPDATE pending SET minutes='ten' WHERE client_id='a'");
  EXPECT_FALSE((*queue)->read_batch(20));
}

TEST(QueueOpen, MigratesAnOldTable) {
  testing::TempDir dir;
  exec_sql(dir / "queue.db",
           "CREATE TABLE pending (client_id TEXT PRIMARY KEY, contract_id TEXT NOT NULL, "
           "started_at TEXT NOT NULL, ended_at TEXT NOT NULL, worked_on TEXT NOT NULL, "
           "minutes INTEGER NOT NULL, memo TEXT NOT NULL DEFAULT '', "
           "activity_pct INTEGER NOT NULL DEFAULT 0, keystrokes INTEGER NOT NULL DEFAULT 0, "
           "mouse_clicks INTEGER NOT NULL DEFAULT 0, png BLOB, "
           "created_at TEXT NOT NULL DEFAULT (datetime('now')));"
           "INSERT INTO pending (client_id, contract_id, started_at, ended_at, worked_on, minutes) "
           "VALUES ('old', 'k', 's', 'e', 'w', 5);");

  auto queue = open_queue((dir / "queue.db").string());
  ASSERT_TRUE(queue) << queue.error().message();
  auto batch = (*queue)->read_batch(20);
  ASSERT_TRUE(batch) << batch.error().message();
  ASSERT_EQ(batch->size(), 1u);
  EXPECT_EQ(batch->front().source, "tracker");
  EXPECT_FALSE(batch->front().screenshot_ref.has_value());
  EXPECT_EQ((*queue)->bump_attempts("old").value_or(-1), 1);
  expect_reads_in_index_order(dir / "queue.db");
}

// What another connection meets when it reads the queue file: SQLITE_OK, or SQLITE_BUSY while
// the file is held (it does not wait).
int other_connection_reads(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  const int rc = sqlite3_exec(db, "SELECT COUNT(*) FROM pending", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return rc;
}

// A queue that holds its lock for its whole life keeps every other connection out from its
// opening on, even when the opening writes nothing, and does all that a queue does; its stamp
// still moves with each of its own changes and with none of its reads.
TEST(QueueOpen, AQueueHeldForLifeKeepsOthersOutFromItsOpeningAndWorksAsUsual) {
  testing::TempDir dir;
  const auto file = dir / "queue.db";
  ASSERT_TRUE(open_queue(file.string()).value()->enqueue_interval(interval("a", {1})));
  auto opened = open_queue(file.string(), QueueLocking::HeldForLife);
  ASSERT_TRUE(opened) << opened.error().message();
  Queue& queue = **opened;
  EXPECT_EQ(other_connection_reads(file), SQLITE_BUSY);

  const Queue::ChangeStamp first = queue.change_stamp().value();
  ASSERT_TRUE(queue.count());
  ASSERT_TRUE(queue.read_batch(10));
  ASSERT_TRUE(queue.recent_screenshots(6));
  ASSERT_TRUE(queue.is_queued("a"));
  EXPECT_EQ(queue.change_stamp().value(), first);
  const struct {
    const char* what;
    std::function<bool()> change;
  } steps[] = {
      {"a new row", [&] { return queue.enqueue_interval(interval("b", {2})).has_value(); }},
      {"an uploaded screenshot", [&] { return queue.record_upload("b", "ref").has_value(); }},
      {"a dropped screenshot", [&] { return queue.drop_screenshot("a").has_value(); }},
      {"a failed attempt", [&] { return queue.bump_attempts("b").has_value(); }},
      {"a deleted row", [&] { return queue.delete_pending_row("a").has_value(); }},
  };
  for (const auto& step : steps) {
    const Queue::ChangeStamp before = queue.change_stamp().value();
    ASSERT_TRUE(step.change()) << step.what;
    EXPECT_NE(queue.change_stamp().value(), before) << step.what;
  }
  const std::vector<PendingInterval> rows = queue.read_batch(10).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.front().screenshot_ref, "ref");
  EXPECT_EQ(queue.count().value_or(-1), 1);
  EXPECT_TRUE(queue.recent_screenshots(6).value().empty());
  EXPECT_EQ(other_connection_reads(file), SQLITE_BUSY);

  opened->reset();
  EXPECT_EQ(other_connection_reads(file), SQLITE_OK) << "closing lets the file go";
  EXPECT_FALSE(std::filesystem::exists(dir / "queue.db-journal"));
}

TEST(QueueOpen, NonDatabaseFileFailsAndUnreachablePathFails) {
  testing::TempDir dir;
  std::ofstream(dir / "not-a-db", std::ios::binary) << std::string(4096, 'x');
  EXPECT_FALSE(open_queue((dir / "not-a-db").string()));
  std::ofstream(dir / "file") << "x";
  EXPECT_FALSE(open_queue((dir / "file" / "queue.db").string()));
  EXPECT_TRUE(open_queue(":memory:"));
}

}  // namespace
}  // namespace tallyfern
