/*
 * Reads members of parsed reply JSON and parses reply text under a nesting limit. The member
 * readers give nothing, not an error, for a missing key, a mistyped value or a receiver that is
 * not an object, so callers choose their own defaults. Both parsers run nlohmann's parser without
 * exceptions and watch its events through a callback. parse_reply_with_records also keeps a stack
 * of key sets, one per open object, to find repeated keys.
 */
#include "api/json_reading.h"

#include <limits>
#include <set>
#include <vector>

namespace tallyfern {

using nlohmann::json;

const json* json_member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::optional<std::string> json_string_member(const json& value, std::string_view key) {
  const json* member = json_member(value, key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

std::optional<std::int64_t> json_i64(const json& value) {
  // Unsigned is checked first because nlohmann keeps parsed non-negative integers as unsigned;
  // values of 2^63 and above cannot fit and give nothing.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::int64_t> json_i64_member(const json& value, std::string_view key) {
  const json* member = json_member(value, key);
  return member == nullptr ? std::nullopt : json_i64(*member);
}

namespace {

bool opens_too_deep(int depth, json::parse_event_t event) {
  const bool opens =
      event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
  return opens && depth >= kMaxReplyNesting;
}

}  // namespace

json parse_reply_json(std::string_view text) {
  bool too_deep = false;
  const json::parser_callback_t limit_depth = [&](int depth, json::parse_event_t event, json&) {
    // Once set, the flag stays set and every later event returns false. The whole result is then
    // replaced by a discarded value, whatever the parser kept.
    too_deep = too_deep || opens_too_deep(depth, event);
    return !too_deep;
  };
  json value = json::parse(text.begin(), text.end(), limit_depth, /*allow_exceptions=*/false);
  return too_deep ? json(json::value_t::discarded) : value;
}

Result<json> parse_reply_with_records(std::string_view text) {
  // One set of seen keys per open object, and whether that object repeated one.
  std::vector<std::set<std::string>> keys;
  std::vector<bool> repeated;
  bool too_deep = false;
  json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
    too_deep = too_deep || opens_too_deep(depth, event);
    if (too_deep) return false;
    switch (event) {
      case json::parse_event_t::object_start:
        keys.emplace_back();
        repeated.push_back(false);
        break;
      case json::parse_event_t::key:
        // insert reports false when this same object already named the key; keys with no tracked
        // object are ignored.
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) {
          repeated.back() = true;
        }
        break;
      case json::parse_event_t::object_end: {
        // Counts open objects only: in {"data":[{"id":"a","id":"b"}]} the inner object ends with
        // two sets stacked and becomes binary, while the outer one ends alone and is kept.
        const bool nested = keys.size() > 1;
        const bool bad = !repeated.empty() && repeated.back();
        keys.pop_back();
        repeated.pop_back();
        // The reply's own top level is a dynamic value, where the last of two keys wins.
        if (bad && nested) parsed = json::binary({});
        break;
      }
      default: break;
    }
    return true;
  };
  json value = json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  if (too_deep || value.is_discarded()) {
    return fail("error decoding response body: not valid JSON");
  }
  return value;
}

bool is_duplicate_key_object(const json& value) {
  return value.is_binary();
}

}  // namespace tallyfern
