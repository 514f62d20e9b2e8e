#include <chrono>
#include <string>
#include <utility>
#include <variant>

#include "commands/command_arguments.h"
#include "commands/command_call.h"
#include "commands/command_table.h"
#include "commands/queue_commands.h"
#include "commands/service_commands.h"
#include "commands/session_commands.h"
#include "commands/settings_commands.h"
#include "common/task.h"

namespace tallyfern {

namespace {

// Setup registers the state before the shell delivers any call, so this is only a safeguard.
constexpr const char* kStateMissing = "the application state is not ready yet";
constexpr const char* kAppHandleMissing = "the application handle is not available";

bool uses_state(CommandId command) {
  switch (command) {
    case CommandId::RequestScreenPermission:
    case CommandId::HasScreenPermission:
    case CommandId::RequestInputPermission:
    case CommandId::HasInputPermission:
    case CommandId::RestartApp: return false;
    default: return true;
  }
}

SystemTime now_utc() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// What a body answers: a value, or the JSON text of an answer kept between calls.
using Answer = std::variant<nlohmann::ordered_json, std::shared_ptr<const std::string>>;

// Runs the body of `command`; the arguments have been read with the types it expects.
Result<Answer> run_body(CommandId command, const std::shared_ptr<AppState>& state,
                        const CommandArguments& args) {
  switch (command) {
    case CommandId::IsPaired: return is_paired(*state);
    case CommandId::Pair: return pair(*state, std::get<PairArguments>(args));
    case CommandId::SignOut: return sign_out(*state);
    case CommandId::ListContracts: return list_contracts(*state);
    case CommandId::StartTracking:
      return start_tracking(state, std::get<StartTrackingArguments>(args));
    case CommandId::StopTracking: return stop_tracking(*state);
    case CommandId::Status: return status(*state);
    case CommandId::RecentScreenshots: return recent_screenshots_json_text(*state);
    case CommandId::DeletePending:
      return delete_pending(*state, std::get<DeletePendingArguments>(args));
    case CommandId::KeepIdleTime: return keep_idle_time(*state);
    case CommandId::DiscardIdleTime: return discard_idle_time(*state);
    case CommandId::AddManualTime:
      return add_manual_time(*state, std::get<ManualTimeArguments>(args), now_utc());
    case CommandId::RequestCard: return request_card(*state, std::get<ContractArguments>(args));
    case CommandId::RequestManualTrack:
      return request_manual_track(*state, std::get<ContractArguments>(args));
    case CommandId::WeekTotals: return week_totals(*state, std::get<ContractArguments>(args));
    case CommandId::GetSettings: return get_settings(*state);
    case CommandId::SetSettings: return set_settings(*state, std::get<SettingsArguments>(args));
    case CommandId::RequestScreenPermission:
    case CommandId::HasScreenPermission:
    case CommandId::RequestInputPermission:
    case CommandId::HasInputPermission:
      // The desktop asks nothing of this program before capturing or sampling input.
      return nlohmann::ordered_json(true);
    case CommandId::RestartApp: break;  // answered by the restart itself
  }
  return null_reply();
}

// Fetches what the command uses, reads its arguments, runs its body and replies once.
void answer(CommandId command, const CommandCall& call) {
  Responder& responder = *call.responder;
  if (uses_state(command) && !call.state) {
    responder.reject(kStateMissing);
    return;
  }
  if (command == CommandId::RestartApp) {
    if (!call.app) {
      responder.reject(kAppHandleMissing);
      return;
    }
    // The process is replaced; this call is never answered.
    call.app->restart();
    return;
  }

  Result<CommandArguments> args = read_arguments(command, call.arguments);
  if (!args) {
    responder.reject(args.error().message());
    return;
  }
  Result<Answer> reply = run_body(command, call.state, *args);
  if (!reply) {
    responder.reject(reply.error().message());
  } else if (const auto* text = std::get_if<std::shared_ptr<const std::string>>(&*reply)) {
    responder.resolve_json_text(*text);
  } else {
    responder.resolve(std::get<nlohmann::ordered_json>(*reply));
  }
}

}  // namespace

bool invoke_handler(CommandCall call) {
  const std::optional<CommandId> command = find_command(call.name);
  if (!command) return false;
  if (answered_by_task(*command)) {
    // The task owns the whole call; nobody waits for it or keeps its handle.
    spawn_task(std::string(command_name(*command)), [command = *command, call = std::move(call)] {
      // Whatever escapes the body is the call's error reply rather than the end of the process.
      if (auto failure = run_task_step([&] { answer(command, call); })) {
        call.responder->reject(*failure);
      }
    });
    return true;
  }
  answer(*command, call);
  return true;
}

}  // namespace tallyfern
