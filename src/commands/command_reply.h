#pragma once

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace tallyfern {

// What a command body answers: a JSON value whose objects keep the key order the page expects,
// or an error whose outermost message is the text the page shows.
using Reply = Result<nlohmann::ordered_json>;

// The reply of a command that returns nothing.
inline Reply null_reply() {
  return nlohmann::ordered_json(nullptr);
}

}  // namespace tallyfern
