/*
 * Turns a call's raw arguments into the typed record each command's body expects. `find_argument`
 * gets the JSON value under a key, or an error when the payload is bytes or the key is absent. The
 * text, integer and settings readers then check that value's type. `read_arguments` calls them for
 * each command in a fixed order and stops at the first failure. Every error is built by
 * `argument_error`, so the page always sees one format.
 */
#include "commands/command_arguments.h"

#include <fmt/format.h>

#include <limits>

namespace tallyfern {

namespace {

using nlohmann::json;

// The key comes before the command. For example, key "memo" and command "start_tracking" give
// "invalid args `memo` for command `start_tracking`: …".
Error argument_error(std::string_view command, std::string_view key, std::string_view reason) {
  return Error(fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason));
}

// How the reader names a value it did not expect, in the words the settings reader also uses.
std::string describe_value(const json& value) {
  // The two integer kinds print alike. Floats and strings print through `dump`, so a string keeps
  // its quotes: "abc" shows as string "abc". The default case covers kinds such as binary and
  // discarded values.
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
    case json::value_t::string: return fmt::format("string {}", value.dump());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

// For example, `true` with expected "a string" gives "invalid type: boolean `true`, expected a
// string".
std::string invalid_type(const json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_value(value), expected);
}

// The value under `key`, or the error that says why there is none.
Result<const json*> find_argument(const CommandArgs& arguments, std::string_view command,
                                  std::string_view key) {
  // A bytes payload fails here for every key, so each reader refuses it the same way.
  const json* object = std::get_if<json>(&arguments);
  if (object == nullptr) {
    return fail(argument_error(
        command, key,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                    command, key)));
  }
  // A JSON value that is not an object (null, an array, a number) falls through to the same
  // missing-key error as an object without the key.
  if (object->is_object()) {
    const auto found = object->find(std::string(key));
    // The pointer points into `arguments`, so it is valid only while the caller's arguments live.
    if (found != object->end()) return &*found;
  }
  return fail(argument_error(command, key,
                             fmt::format("command {} missing required key {}", command, key)));
}

}  // namespace

Result<std::string> read_text_argument(const CommandArgs& arguments, std::string_view command,
                                       std::string_view key) {
  auto value = find_argument(arguments, command, key);
  if (!value) return fail(value.error());
  if (!(*value)->is_string()) {
    return fail(argument_error(command, key, invalid_type(**value, "a string")));
  }
  return (*value)->get<std::string>();
}

Result<std::int64_t> read_integer_argument(const CommandArgs& arguments, std::string_view command,
                                           std::string_view key) {
  auto found = find_argument(arguments, command, key);
  if (!found) return fail(found.error());
  const json& value = **found;
  constexpr std::string_view kExpected = "i64";
  // nlohmann stores a parsed non-negative integer as unsigned, and `is_number_integer` is true for
  // both kinds; this branch takes only the signed, negative ones.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    return value.get<std::int64_t>();
  }
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    // For example, 9223372036854775808 is one above the i64 maximum and gives "invalid value:
    // integer `9223372036854775808`, expected i64".
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail(argument_error(
          command, key, fmt::format("invalid value: integer `{}`, expected {}", n, kExpected)));
    }
    return static_cast<std::int64_t>(n);
  }
  // Floats, strings, booleans and null end here. For example, 1.5 gives "invalid type: floating
  // point `1.5`, expected i64".
  return fail(argument_error(command, key, invalid_type(value, kExpected)));
}

Result<Settings> read_settings_argument(const CommandArgs& arguments, std::string_view command,
                                        std::string_view key) {
  auto value = find_argument(arguments, command, key);
  if (!value) return fail(value.error());
  auto settings = settings_from_json(**value);
  // The settings reader's own message becomes the reason, behind the usual key and command prefix.
  if (!settings) return fail(argument_error(command, key, settings.error().message()));
  return std::move(*settings);
}

Result<CommandArguments> read_arguments(CommandId command, const CommandArgs& arguments) {
  const std::string_view name = command_name(command);
  // Each case returns at its first failure. For example, an AddManualTime call missing both
  // "minutes" and "memo" reports only "minutes".
  switch (command) {
    case CommandId::Pair: {
      auto token = read_text_argument(arguments, name, "token");
      if (!token) return fail(token.error());
      return PairArguments{std::move(*token)};
    }
    case CommandId::WeekTotals:
    case CommandId::RequestCard:
    case CommandId::RequestManualTrack: {
      auto contract_id = read_text_argument(arguments, name, "contractId");
      if (!contract_id) return fail(contract_id.error());
      return ContractArguments{std::move(*contract_id)};
    }
    case CommandId::StartTracking: {
      auto contract_id = read_text_argument(arguments, name, "contractId");
      if (!contract_id) return fail(contract_id.error());
      auto memo = read_text_argument(arguments, name, "memo");
      if (!memo) return fail(memo.error());
      return StartTrackingArguments{std::move(*contract_id), std::move(*memo)};
    }
    case CommandId::AddManualTime: {
      auto contract_id = read_text_argument(arguments, name, "contractId");
      if (!contract_id) return fail(contract_id.error());
      auto minutes = read_integer_argument(arguments, name, "minutes");
      if (!minutes) return fail(minutes.error());
      auto memo = read_text_argument(arguments, name, "memo");
      if (!memo) return fail(memo.error());
      return ManualTimeArguments{std::move(*contract_id), *minutes, std::move(*memo)};
    }
    case CommandId::DeletePending: {
      auto client_id = read_text_argument(arguments, name, "clientId");
      if (!client_id) return fail(client_id.error());
      return DeletePendingArguments{std::move(*client_id)};
    }
    case CommandId::SetSettings: {
      auto settings = read_settings_argument(arguments, name, "settings");
      if (!settings) return fail(settings.error());
      return SettingsArguments{std::move(*settings)};
    }
    // Commands without arguments never look at the payload, so even a bytes payload is accepted
    // for them.
    default: return NoArguments{};
  }
}

}  // namespace tallyfern
