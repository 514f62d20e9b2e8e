#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tallyfern {

// The value under `key` when `value` is an object holding it, else null.
const nlohmann::json* json_member(const nlohmann::json& value, std::string_view key);

// The text under `key` when it is a JSON string (the empty string included).
std::optional<std::string> json_string_member(const nlohmann::json& value, std::string_view key);

// A JSON integer that fits a signed 64-bit number (negative values included). Floating-point
// numbers, larger integers and other types give nothing.
std::optional<std::int64_t> json_i64(const nlohmann::json& value);
std::optional<std::int64_t> json_i64_member(const nlohmann::json& value, std::string_view key);

// Replies of the service are a few levels deep. One that nests far deeper is refused as not
// valid JSON: copying a value recurses once per level, so such a reply could exhaust a thread's
// stack wherever it is copied.
inline constexpr int kMaxReplyNesting = 100;

// Parses a reply body; text that is not JSON, or nests deeper than kMaxReplyNesting, gives a
// discarded value.
nlohmann::json parse_reply_json(std::string_view text);

// Parses a reply that holds records read by field name. Records refuse a key given twice, which
// a parsed JSON value can no longer show; so every nested object that named a key twice is
// replaced by a binary value, which no JSON text produces and no record reader accepts.
Result<nlohmann::json> parse_reply_with_records(std::string_view text);

// True for the stand-in of an object that named a key twice.
bool is_duplicate_key_object(const nlohmann::json& value);

}  // namespace tallyfern
