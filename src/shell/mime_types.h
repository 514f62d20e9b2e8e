#pragma once

#include <string_view>

namespace tallyfern {

// The MIME type a page file is served with, chosen by its extension.
std::string_view mime_type_for_path(std::string_view path);

}  // namespace tallyfern
