#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>

#include "commands/command_arguments.h"
#include "commands/command_reply.h"
#include "main/app_state.h"

namespace tallyfern {

// Pairing check, sign-out and session control. Each body takes the locks of the state one at a
// time, only for the read or write at hand.

// Whether a device token is stored; the token file alone decides.
Reply is_paired(const AppState& state);

// Stops the session and forgets the sign-in; the queue, settings and status stay. The stopped
// session's block so far is queued like any other and goes up after the next pairing.
Reply sign_out(AppState& state);

// Refuses when not paired or when the contract is known to lack a payment method; otherwise
// ends any running session (its block so far is recorded on that session's contract) and
// starts a new one.
Reply start_tracking(const std::shared_ptr<AppState>& state, const StartTrackingArguments& args);

// Answers at once; the stopped task records the block it had begun on its own.
Reply stop_tracking(AppState& state);

// The status object: the record's ten fields and three live readings.
Reply status(AppState& state);

// The 13 keys of the status object, in the order the page reads them.
nlohmann::ordered_json status_to_json(const TrackerStatus& record, bool tracking,
                                      std::uint64_t seconds_elapsed, std::int64_t queued);

}  // namespace tallyfern
