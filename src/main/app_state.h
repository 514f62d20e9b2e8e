#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/guarded.h"
#include "common/notifier.h"
#include "common/wake_signal.h"
#include "main/running_sessions.h"
#include "main/settings.h"
#include "queue/queue.h"

namespace tallyfern {

class ApiClient;

// Asks a running tracking session to stop at its next tick boundary.
struct StopFlag {
  std::atomic<bool> requested{false};
};

// The running session: its stop flag and the signal that wakes the task's one-second pause.
struct SessionHandle {
  std::shared_ptr<StopFlag> stop;
  std::shared_ptr<WakeSignal> task;  // may be null
};

// The idle stretch an idle stop leaves until the user keeps or discards it.
struct PendingIdle {
  std::string contract_id;
  std::string memo;
  std::string started_at;
  std::string ended_at;
  std::string worked_on;
  std::int64_t minutes = 1;

  bool operator==(const PendingIdle&) const = default;
};

// Session and sync state for the `status` reply, in the order of its keys.
struct TrackerStatus {
  std::string contract_id;
  std::uint64_t current_activity_pct = 0;
  std::string last_screenshot_at;
  std::string last_sync_error;
  std::string last_synced_at;
  std::uint64_t idle_seconds = 0;
  bool idle_stopped = false;
  std::uint64_t idle_pending_secs = 0;
  bool pairing_expired = false;
  std::string pairing_expires_at;

  bool operator==(const TrackerStatus&) const = default;
};

// The one shared state of the process. Each changeable field has its own lock, taken only for
// the read or update at hand; `list_contracts` alone holds two (manual-track map, then card map).
class AppState {
 public:
  AppState(std::filesystem::path data_dir, Settings settings, std::shared_ptr<Queue> queue)
      : data_dir(std::move(data_dir)),
        current_settings(std::move(settings)),
        queue(std::move(queue)) {}

  const std::filesystem::path data_dir;
  Guarded<Settings> current_settings;
  const std::shared_ptr<Queue> queue;
  Guarded<std::shared_ptr<ApiClient>> api_client;
  Guarded<std::optional<SessionHandle>> session;
  // How many sessions have begun; advanced under the `session` lock. A session knows its own
  // number, so a stopped one still closing its block can tell whether a newer one has begun.
  std::atomic<std::uint64_t> session_number{0};
  // Session tasks not ended yet, a stopped one still closing its block among them.
  RunningSessions running_sessions;
  Guarded<TrackerStatus> tracker_status;
  std::atomic<std::uint64_t> seconds_counter{0};
  Guarded<std::optional<PendingIdle>> pending_idle;
  Notifier sync_notify;
  Guarded<std::map<std::string, std::optional<bool>>> manual_track_by_contract;
  Guarded<std::map<std::string, bool>> card_on_file_by_contract;
  std::atomic<bool> session_finished{false};
  // The last answer to `recent_screenshots` as JSON text, with the keys of the rows it was
  // read from and the queue stamp at which it is known to hold. The page asks every second
  // while tracking; the answer only changes with the queue.
  struct KeptScreenshots {
    // One shown row, and where its element lies in `json_text`.
    struct Row {
      RecentScreenshotKey key;
      std::size_t offset = 0;
      std::size_t length = 0;
    };
    Queue::ChangeStamp stamp;
    std::vector<Row> rows;  // in the answer's order
    std::shared_ptr<const std::string> json_text;
  };
  Guarded<std::optional<KeptScreenshots>> kept_screenshots;
};

// Installs (or, with nullptr, removes) the API client.
void set_api_client(AppState& state, std::shared_ptr<ApiClient> client);

// The client installed now, copied out so that requests run without the lock.
inline std::shared_ptr<ApiClient> current_api_client(const AppState& state) {
  return state.api_client.get();
}

}  // namespace tallyfern
