#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "api/api_client.h"
#include "support/fake_http_server.h"

namespace tallyfern::testing {

inline constexpr const char* kExchangeTarget = "/v1/auth/device/token";

// A boot-time clock (the one token lifetimes run on) that moves only when the test says so.
class ManualClock {
 public:
  TokenClock clock() {
    return [this] { return start_ + std::chrono::seconds(offset_secs_.load()); };
  }
  void advance(std::chrono::seconds by) { offset_secs_ += by.count(); }

 private:
  const BootClock::time_point start_ = BootClock::now();
  std::atomic<std::int64_t> offset_secs_{0};
};

// A client of the fake service whose token lifetimes run on `clock`.
inline std::shared_ptr<ApiClient> client_of(const FakeHttpServer& server, ManualClock& clock,
                                            const std::string& device_token = "device-123") {
  ApiClientOptions options;
  options.clock = clock.clock();
  return api_client_new(server.base_url(), device_token, std::move(options));
}

// The exchange answers with a new access token each time: "access-1", "access-2", ...
inline void grant_numbered_tokens(FakeHttpServer& server, std::int64_t expires_in = 3600) {
  auto issued = std::make_shared<std::atomic<int>>(0);
  server.handle("POST", kExchangeTarget, [issued, expires_in](const RecordedRequest&) {
    const nlohmann::json body = {{"access_token", "access-" + std::to_string(++*issued)},
                                 {"expires_in", expires_in}};
    return FakeReply{200, body.dump()};
  });
}

}  // namespace tallyfern::testing
