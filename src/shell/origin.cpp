/*
 * Recognises and builds URIs of the program's origin with plain prefix and character tests on the
 * text, not a URI parser; the scheme and host compare without regard to case.
 */
#include "shell/origin.h"

#include <cctype>

namespace tallyfern {

namespace {

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values.
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool is_app_uri(std::string_view uri) {
  if (!starts_with_ignoring_case(uri, kAppOrigin)) return false;
  const std::string_view rest = uri.substr(kAppOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string app_uri(std::string_view page_path) {
  std::string uri(kAppOrigin);
  if (!page_path.starts_with('/')) uri += '/';
  uri += page_path;
  return uri;
}

std::string_view app_uri_path(std::string_view uri) {
  // The min keeps substr in range for a URI shorter than the origin, which then yields "/".
  std::string_view rest = uri.substr(std::min(uri.size(), kAppOrigin.size()));
  rest = rest.substr(0, rest.find_first_of("?#"));
  return rest.empty() ? std::string_view("/") : rest;
}

}  // namespace tallyfern
