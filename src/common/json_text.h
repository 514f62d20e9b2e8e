#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tallyfern {

// Compact JSON text, byte for byte what nlohmann's dump() writes (invalid UTF-8 replaced, not
// thrown), but much faster for long plain strings: replies carry screenshots as data URLs of
// several hundred kilobytes, which dump() would escape one character at a time.
std::string compact_json_text(const nlohmann::json& value);
std::string compact_json_text(const nlohmann::ordered_json& value);

}  // namespace tallyfern
