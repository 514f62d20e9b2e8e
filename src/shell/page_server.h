#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/app_config.h"

namespace tallyfern {

// What the custom scheme answers for one request of the web view.
struct PageResponse {
  int status = 200;
  std::string reason;
  std::string mime_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Answers a request for `uri` from the embedded page files: the file decompressed with its
// MIME type and headers (the document carries the content security policy), 404 for a path
// outside the table or a URI outside the program's origin, 500 for damaged stored data.
PageResponse serve_page_request(const AppConfig& config, std::string_view uri);

}  // namespace tallyfern
