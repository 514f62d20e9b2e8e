#pragma once

#include <string>
#include <string_view>

namespace tallyfern {

bool is_valid_utf8(std::string_view text);

// Removes Unicode white space (line breaks included) from both ends of UTF-8 text.
std::string trim_unicode_whitespace(std::string_view text);

}  // namespace tallyfern
