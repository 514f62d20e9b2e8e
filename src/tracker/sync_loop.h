#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "common/notifier.h"
#include "main/app_state.h"
#include "tracker/failing_uploads.h"

namespace tallyfern {

// How long the sync task rests between passes unless it is woken early.
inline constexpr std::chrono::seconds kSyncInterval{20};

// At most this many queued rows are sent in one pass.
inline constexpr std::int64_t kSyncBatchRows = 20;

// Waits until `wake` fires or `timeout` has passed. Returns false to end the loop, which the
// real wait never does; tests use it to run a given number of passes without waiting.
using SyncWait = std::function<bool(Notifier& wake, std::chrono::seconds timeout)>;

// The real wait: a fresh timer every time, ended early by a notification (one stored while a
// pass runs ends the next wait at once).
bool wait_for_sync_wake(Notifier& wake, std::chrono::seconds timeout);

// How long a screenshot's upload may keep failing in a way an outage could explain before a
// fresh sign-in alone decides whether the failure counts against it: long enough to ride out a
// usual outage of the upload route, short enough that nothing is held up for good.
inline constexpr std::chrono::minutes kUndecidedUploadBound{45};

// One pass: checks the sign-in, then uploads screenshots and posts intervals for up to 20 of
// the oldest queued rows. Everything it has to say goes into the status record. `failing` is
// what the passes before it saw of failing uploads.
void sync_pass(AppState& state, FailingUploads& failing);

// What the loop runs after each wait: `sync_pass` in the program.
using SyncPass = std::function<void(AppState& state, FailingUploads& failing)>;

// Waits, then makes a pass, for as long as `wait` allows (forever with the real wait). An
// exception that escapes a pass becomes the "sync: {}" note and the loop goes on waiting.
void sync_loop(const std::shared_ptr<AppState>& state, const SyncWait& wait,
               const SyncPass& pass = sync_pass);

// Runs the sync loop on its own thread for the life of the process.
void start_sync_task(std::shared_ptr<AppState> state);

}  // namespace tallyfern
