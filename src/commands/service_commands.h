#pragma once

#include "commands/command_arguments.h"
#include "commands/command_reply.h"
#include "main/app_state.h"

namespace tallyfern {

// The five commands that talk to the service. Each runs on a task of its own, copies what it
// needs out of the state under one lock at a time and holds no lock during a request.

// Checks the token with one exchange, stores it owner-only and installs the new client; the
// sign-in then counts as good, with the expiry that exchange reported.
Reply pair(AppState& state, const PairArguments& args);

// Own contracts, then those of the agencies the user runs; refreshes both per-contract maps.
Reply list_contracts(AppState& state);

Reply week_totals(AppState& state, const ContractArguments& args);

Reply request_card(AppState& state, const ContractArguments& args);

Reply request_manual_track(AppState& state, const ContractArguments& args);

}  // namespace tallyfern
