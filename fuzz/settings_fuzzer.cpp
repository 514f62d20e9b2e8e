// The settings reader over arbitrary file contents. Beyond not crashing, every record it accepts
// must come back unchanged through the file text the program writes and through the JSON the
// commands return, and the object reader must agree with the reader over a parsed value.

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "main/settings.h"

using tallyfern::parse_settings;
using tallyfern::Settings;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tallyfern::fuzz::as_text(data, size);
  const auto read = parse_settings(text);
  if (!read) {
    FUZZ_CHECK(!read.error().message().empty());
    return 0;
  }
  const Settings& settings = *read;

  const auto from_file_text = parse_settings(tallyfern::settings_file_text(settings));
  FUZZ_CHECK(from_file_text.has_value());
  FUZZ_CHECK(*from_file_text == settings);

  const auto from_reply = parse_settings(tallyfern::settings_to_json(settings).dump());
  FUZZ_CHECK(from_reply.has_value());
  FUZZ_CHECK(*from_reply == settings);

  // An accepted text names no field twice, so the parsed value holds the same record.
  const auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(!value.is_discarded());
  const auto from_value = tallyfern::settings_from_json(value);
  FUZZ_CHECK(from_value.has_value());
  FUZZ_CHECK(*from_value == settings);
  return 0;
}
