#pragma once

#include <charconv>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "api/http_client.h"
#include "fuzz_check.h"

namespace tallyfern::fuzz {

// A reply given as its status in decimal, a NUL byte and the body, so that seeds stay readable.
// A status that is not a number in 100 to 999 is taken as 200.
inline HttpResponse reply_from_input(std::string_view input) {
  const auto parts = split_parts(input, 2);
  HttpResponse response;
  int status = 0;
  const auto [end, error] =
      std::from_chars(parts[0].data(), parts[0].data() + parts[0].size(), status);
  const bool whole_number = error == std::errc() && end == parts[0].data() + parts[0].size();
  response.status = whole_number && status >= 100 && status <= 999 ? status : 200;
  response.body = std::string(parts[1]);
  return response;
}

// A text the page can be given: valid UTF-8 (the strict writer throws otherwise).
inline bool is_valid_utf8(const std::string& text) {
  try {
    (void)nlohmann::json(text).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

inline bool is_trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  return !text.empty() && kSpace.find(text.front()) == std::string_view::npos &&
         kSpace.find(text.back()) == std::string_view::npos;
}

}  // namespace tallyfern::fuzz
