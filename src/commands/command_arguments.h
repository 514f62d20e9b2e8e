#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "commands/command_call.h"
#include "commands/command_table.h"
#include "common/error.h"
#include "main/settings.h"

namespace tallyfern {

// The arguments each command reads, already of the types its body expects.
struct NoArguments {
  bool operator==(const NoArguments&) const = default;
};
struct PairArguments {
  std::string token;  // as sent; the body trims it
  bool operator==(const PairArguments&) const = default;
};
struct ContractArguments {
  std::string contract_id;
  bool operator==(const ContractArguments&) const = default;
};
struct StartTrackingArguments {
  std::string contract_id;
  std::string memo;
  bool operator==(const StartTrackingArguments&) const = default;
};
struct ManualTimeArguments {
  std::string contract_id;
  std::int64_t minutes = 0;
  std::string memo;
  bool operator==(const ManualTimeArguments&) const = default;
};
struct DeletePendingArguments {
  std::string client_id;
  bool operator==(const DeletePendingArguments&) const = default;
};
struct SettingsArguments {
  Settings settings;
  bool operator==(const SettingsArguments&) const = default;
};

using CommandArguments =
    std::variant<NoArguments, PairArguments, ContractArguments, StartTrackingArguments,
                 ManualTimeArguments, DeletePendingArguments, SettingsArguments>;

// Reads the arguments of `command` one by one in their fixed order. The first one that cannot
// be read ends the reading; its error is the text the page shows:
// "invalid args `{key}` for command `{command}`: {reason}". Pure: no state, no side effects.
Result<CommandArguments> read_arguments(CommandId command, const CommandArgs& arguments);

// The single-argument readers behind `read_arguments`, with the same error texts.
// A JSON string, taken as sent (not trimmed, empty allowed).
Result<std::string> read_text_argument(const CommandArgs& arguments, std::string_view command,
                                       std::string_view key);
// A JSON integer within the signed 64-bit range; a fraction, a quoted number or null is refused.
Result<std::int64_t> read_integer_argument(const CommandArgs& arguments, std::string_view command,
                                           std::string_view key);
// A `Settings` record by the rules of settings.json (object or array form).
Result<Settings> read_settings_argument(const CommandArgs& arguments, std::string_view command,
                                        std::string_view key);

}  // namespace tallyfern
