// Everything the realtime module takes from the API module, in one place.
#include "api/api_client.h"
#include "api/http_client.h"
#include "realtime/realtime_auth.h"
#include "realtime/realtime_task.h"

namespace tallyfern {
namespace {

// Forwards both calls to the wrapped ApiClient and keeps no caching or state of its own.
class ApiClientAuth final : public RealtimeAuth {
 public:
  explicit ApiClientAuth(std::shared_ptr<ApiClient> client) : client_(std::move(client)) {}

  std::string base_url() const override { return client_->base_url(); }
  Result<std::string> access_token() override { return client_->valid_access_token(); }

 private:
  // The counted reference that keeps the client alive as long as the realtime task holds this
  // adapter.
  std::shared_ptr<ApiClient> client_;
};

}  // namespace

std::shared_ptr<RealtimeAuth> installed_realtime_auth(const AppState& state) {
  std::shared_ptr<ApiClient> client = current_api_client(state);
  // A null result makes the realtime turn sleep and look again instead of connecting.
  if (!client) return nullptr;
  return std::make_shared<ApiClientAuth>(std::move(client));
}

RealtimeServices realtime_services(std::shared_ptr<AppState> state) {
  RealtimeServices services;
  // Captures the shared state rather than a client, so each call sees whichever client is
  // installed at that moment.
  services.installed_client = [state = std::move(state)] {
    return installed_realtime_auth(*state);
  };
  services.trust.root_certificates_pem = std::string(built_in_root_certificates());
  services.sleeper = std::make_shared<ThreadSleeper>();
  return services;
}

}  // namespace tallyfern
