// The argument reader of the command dispatcher: input is the command name, a NUL byte and the
// arguments as the page would send them (JSON text; anything else stands for a raw byte
// payload). Besides not crashing: a name is found only as written, a failed read gives the
// page's error frame naming the command, success gives the arguments of that command, and a
// command without arguments accepts anything.

#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "commands/command_arguments.h"
#include "commands/command_table.h"
#include "fuzz_check.h"

namespace {

using nlohmann::json;
using tallyfern::CommandId;

// The alternative of CommandArguments that each command reads into.
std::size_t expected_alternative(CommandId command) {
  switch (command) {
    case CommandId::Pair: return 1;
    case CommandId::WeekTotals:
    case CommandId::RequestCard:
    case CommandId::RequestManualTrack: return 2;
    case CommandId::StartTracking: return 3;
    case CommandId::AddManualTime: return 4;
    case CommandId::DeletePending: return 5;
    case CommandId::SetSettings: return 6;
    default: return 0;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = tallyfern::fuzz::split_parts(tallyfern::fuzz::as_text(data, size), 2);
  const auto command = tallyfern::find_command(parts[0]);
  if (!command) return 0;
  const std::string_view name = tallyfern::command_name(*command);
  FUZZ_CHECK(name == parts[0]);

  json value = json::parse(parts[1], nullptr, /*allow_exceptions=*/false);
  const bool is_bytes = value.is_discarded();
  const tallyfern::CommandArgs arguments =
      is_bytes ? tallyfern::CommandArgs(std::vector<std::uint8_t>(parts[1].begin(), parts[1].end()))
               : tallyfern::CommandArgs(std::move(value));

  const auto read = tallyfern::read_arguments(*command, arguments);
  const std::size_t alternative = expected_alternative(*command);
  if (!read) {
    FUZZ_CHECK(alternative != 0);
    const std::string& message = read.error().message();
    FUZZ_CHECK(message.starts_with("invalid args `"));
    FUZZ_CHECK(message.find(std::string("` for command `") + std::string(name) + "`: ") !=
               std::string::npos);
    return 0;
  }
  FUZZ_CHECK(read->index() == alternative);
  if (alternative == 0) return 0;

  // Every command with arguments needs an object holding them.
  FUZZ_CHECK(!is_bytes);
  const json& object = std::get<json>(arguments);
  FUZZ_CHECK(object.is_object());
  if (const auto* manual = std::get_if<tallyfern::ManualTimeArguments>(&*read)) {
    const json& minutes = object.at("minutes");
    FUZZ_CHECK(minutes.is_number_integer());
    FUZZ_CHECK(minutes.is_number_unsigned()
                   ? minutes.get<std::uint64_t>() == static_cast<std::uint64_t>(manual->minutes)
                   : minutes.get<std::int64_t>() == manual->minutes);
    FUZZ_CHECK(manual->memo == object.at("memo").get<std::string>());
  }
  if (const auto* settings = std::get_if<tallyfern::SettingsArguments>(&*read)) {
    const auto direct = tallyfern::settings_from_json(object.at("settings"));
    FUZZ_CHECK(direct.has_value() && *direct == settings->settings);
  }
  return 0;
}
