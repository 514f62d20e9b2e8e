#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/time_text.h"

namespace tallyfern {

// What a session's block would record if it were closed now, without its screenshot.
struct BlockSoFar {
  std::string client_id;
  std::string contract_id;
  std::string memo;
  SystemTime start;
  // The counts so far; they change every tick.
  std::uint64_t billable_secs = 0;
  std::uint64_t activity_pct = 0;
  std::uint64_t keystrokes = 0;
  std::uint64_t mouse_clicks = 0;

  bool operator==(const BlockSoFar&) const = default;
};

// The tracking sessions whose task has not ended yet, each with the block it has not recorded
// yet. A stopped session closes its block in its own time (its screenshot may be taken first),
// so the end of the process waits for the sessions here; a session held up past that wait (a
// capture that does not return) has its block taken from here and recorded as it stands.
//
// Each block goes into the queue once: the session claims it before writing it, the end of the
// process takes it instead, and whoever comes second finds nothing.
class RunningSessions {
 public:
  using Clock = std::chrono::steady_clock;

  // Session `number` is about to start; from now on the end of the process waits for it.
  void started(std::uint64_t number);
  // Session `number` has ended, with every block it claimed written.
  void ended(std::uint64_t number);

  // Session `number` has begun a block.
  void begin_block(std::uint64_t number, BlockSoFar block);
  // The block's counts after another tick.
  void count(std::uint64_t number, std::uint64_t billable_secs, std::uint64_t activity_pct,
             std::uint64_t keystrokes, std::uint64_t mouse_clicks);
  // The block will not be recorded (nothing billable).
  void drop_block(std::uint64_t number);

  // The session claims its block in order to write it, and must call `block_written` after.
  // False when the block was taken by the end of the process, which records it.
  bool claim_block(std::uint64_t number);
  void block_written(std::uint64_t number);

  // Waits until no session is left, or until `deadline`, and takes the blocks of the sessions
  // still running then. A block a session has claimed is waited for until `writes_deadline`, so
  // the process does not end in the middle of its write.
  std::vector<BlockSoFar> wait_then_take(Clock::time_point deadline,
                                         Clock::time_point writes_deadline);

 private:
  struct Session {
    std::optional<BlockSoFar> block;
    bool writing = false;
  };

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint64_t, Session> sessions_;
};

}  // namespace tallyfern
