#include "main/app_state.h"

namespace tallyfern {

void set_api_client(AppState& state, std::shared_ptr<ApiClient> client) {
  // The previous client is released outside the lock: its last reference may close connections.
  std::shared_ptr<ApiClient> previous = state.api_client.exchange(std::move(client));
}

}  // namespace tallyfern
