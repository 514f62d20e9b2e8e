/*
 * Writes nlohmann JSON values as compact text by walking arrays and objects itself and copying
 * plain strings straight in, handing only numbers, literals and strings that need escaping to
 * dump().
 */
#include "common/json_text.h"

#include <algorithm>

namespace tallyfern {

namespace {

// Printable ASCII other than the quotation mark and the backslash stands in JSON as it is.
bool needs_no_escaping(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\';
  });
}

template <typename Json>
void append_string(std::string& out, const std::string& text) {
  // Such a string needs no escaping or UTF-8 checks, so quoting it directly matches what dump()
  // would write.
  if (needs_no_escaping(text)) {
    out += '"';
    out += text;
    out += '"';
  } else {
    // Wrapping the text in a JSON string lets dump() apply its escaping and replace invalid UTF-8
    // rather than throw.
    out += Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

template <typename Json>
void append_value(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      append_string<Json>(out, value.template get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        append_value(out, element);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        append_string<Json>(out, it.key());
        out += ':';
        append_value(out, it.value());
      }
      out += '}';
      return;
    }
    default:
      // Numbers, booleans, null and the remaining types go to dump() with the same compact,
      // replacing settings.
      out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
      return;
  }
}

template <typename Json>
std::string to_text(const Json& value) {
  std::string out;
  append_value(out, value);
  return out;
}

}  // namespace

std::string compact_json_text(const nlohmann::json& value) { return to_text(value); }

std::string compact_json_text(const nlohmann::ordered_json& value) { return to_text(value); }

}  // namespace tallyfern
