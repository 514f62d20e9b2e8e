#pragma once

#include <string>

namespace tallyfern {

// "404 Not Found"; "599 <unknown status code>" for a code without a standard reason phrase.
std::string http_status_text(int code);

}  // namespace tallyfern
