#pragma once

#include <optional>
#include <string_view>

namespace tallyfern {

// The commands the page may call, in the order the page's bridge lists them.
enum class CommandId {
  IsPaired,
  Pair,
  SignOut,
  ListContracts,
  StartTracking,
  StopTracking,
  Status,
  RecentScreenshots,
  DeletePending,
  KeepIdleTime,
  DiscardIdleTime,
  AddManualTime,
  RequestCard,
  RequestManualTrack,
  WeekTotals,
  GetSettings,
  SetSettings,
  RequestScreenPermission,
  HasScreenPermission,
  RequestInputPermission,
  HasInputPermission,
  RestartApp,
};

// The command with exactly this name (bytes compared as they are, case included), if any.
std::optional<CommandId> find_command(std::string_view name);

std::string_view command_name(CommandId command);

// The five commands that talk to the service: they run as tasks and answer when they end, so
// a slow network never holds up the window's event loop.
bool answered_by_task(CommandId command);

}  // namespace tallyfern
