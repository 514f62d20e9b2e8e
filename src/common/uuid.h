#pragma once

#include <string>

namespace tallyfern {

// A random version-4 UUID in lower-case hyphenated form.
std::string new_uuid_v4();

}  // namespace tallyfern
