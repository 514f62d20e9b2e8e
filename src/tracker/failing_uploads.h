#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <span>
#include <string>

#include "common/boot_clock.h"
#include "queue/queue.h"

namespace tallyfern {

// Since when each queued screenshot's upload has been failing in a way an outage could explain,
// as the sync task saw it from one pass to the next. Measured on the boot-time clock, so that a
// night asleep counts: a block that has waited since the evening is judged soon after waking.
// Kept in memory only: after a restart each failing screenshot starts its run anew.
class FailingUploads {
 public:
  using Clock = std::function<BootClock::time_point()>;

  explicit FailingUploads(Clock now = BootClock::now) : now_(std::move(now)) {}

  // Notes one more such failure of the row's upload; the first one starts its run.
  void failed(const std::string& client_id);

  // The row's upload went through: its run ends.
  void accepted(const std::string& client_id);

  // Whether the row's upload has been failing for at least `bound`.
  bool failing_for(const std::string& client_id, BootClock::duration bound) const;

  // Forgets the rows of `batch` that no longer wait for an upload, and the rows that have left
  // the batch (deleted by the user or sent).
  void keep_only_waiting(std::span<const PendingInterval> batch);

 private:
  Clock now_;
  std::map<std::string, BootClock::time_point> since_;
};

}  // namespace tallyfern
