/*
 * Maps between the command ids and the names the page calls them by, and tells which commands are
 * answered by a task. One constexpr table of 22 id–name pairs is scanned linearly in both
 * directions. `find_command` and `command_name` undo each other for every listed id.
 * `answered_by_task` is a separate switch that must be kept in step with the command bodies that
 * do network work.
 */
#include "commands/command_table.h"

#include <array>
#include <utility>

namespace tallyfern {

namespace {

// The declared size must match the entry count: one entry too many fails to compile.
constexpr std::array<std::pair<CommandId, std::string_view>, 22> kCommands = {{
    {CommandId::IsPaired, "is_paired"},
    {CommandId::Pair, "pair"},
    {CommandId::SignOut, "sign_out"},
    {CommandId::ListContracts, "list_contracts"},
    {CommandId::StartTracking, "start_tracking"},
    {CommandId::StopTracking, "stop_tracking"},
    {CommandId::Status, "status"},
    {CommandId::RecentScreenshots, "recent_screenshots"},
    {CommandId::DeletePending, "delete_pending"},
    {CommandId::KeepIdleTime, "keep_idle_time"},
    {CommandId::DiscardIdleTime, "discard_idle_time"},
    {CommandId::AddManualTime, "add_manual_time"},
    {CommandId::RequestCard, "request_card"},
    {CommandId::RequestManualTrack, "request_manual_track"},
    {CommandId::WeekTotals, "week_totals"},
    {CommandId::GetSettings, "get_settings"},
    {CommandId::SetSettings, "set_settings"},
    {CommandId::RequestScreenPermission, "request_screen_permission"},
    {CommandId::HasScreenPermission, "has_screen_permission"},
    {CommandId::RequestInputPermission, "request_input_permission"},
    {CommandId::HasInputPermission, "has_input_permission"},
    {CommandId::RestartApp, "restart_app"},
}};

}  // namespace

std::optional<CommandId> find_command(std::string_view name) {
  // A linear scan over 22 entries; since every name is unique, the first match is the only one.
  for (const auto& [command, command_name] : kCommands) {
    if (command_name == name) return command;
  }
  return std::nullopt;
}

std::string_view command_name(CommandId command) {
  for (const auto& [id, name] : kCommands) {
    if (id == command) return name;
  }
  // An id missing from the table yields an empty name, which would then appear as empty text in
  // argument errors.
  return {};
}

// Every other command is answered on the calling thread.
bool answered_by_task(CommandId command) {
  switch (command) {
    case CommandId::Pair:
    case CommandId::ListContracts:
    case CommandId::WeekTotals:
    case CommandId::RequestCard:
    case CommandId::RequestManualTrack: return true;
    default: return false;
  }
}

}  // namespace tallyfern
