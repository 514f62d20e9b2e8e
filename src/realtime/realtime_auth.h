#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "main/app_state.h"

namespace tallyfern {

// What the realtime task needs of the signed-in client: where the service lives and a current
// access token. The program adapts `ApiClient`; tests pass their own.
class RealtimeAuth {
 public:
  virtual ~RealtimeAuth() = default;
  virtual std::string base_url() const = 0;
  // A usable access token (from the client's cache or a fresh exchange), or why not.
  virtual Result<std::string> access_token() = 0;
};

// The client installed in `state` now, seen through `RealtimeAuth`; null while not paired.
// Holds a counted reference to that client, so a sign-out meanwhile does not pull it away.
std::shared_ptr<RealtimeAuth> installed_realtime_auth(const AppState& state);

}  // namespace tallyfern
