#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "api/http_client.h"
#include "common/boot_clock.h"
#include "common/error.h"

namespace tallyfern {

// The clock an access token's lifetime is measured on: one that counts a sleep, so that a token
// that ran out during a night's sleep is seen to have run out.
using TokenClock = std::function<BootClock::time_point()>;

struct ApiClientOptions {
  HttpClientOptions http;
  // The clock the access-token lifetime is measured on; BootClock when empty.
  TokenClock clock;
};

// What one device-token exchange gives: the access token and its lifetime (never below 60 s).
struct AccessGrant {
  std::string access_token;
  std::int64_t lifetime_secs = 0;
};

// The signed-in connection of one paired device to the service's HTTP API: base URL, device
// token, one shared HTTP client, the cached access token and the device sign-in expiry.
// Shared by reference count between the background tasks and the service commands; every
// member may be called from any thread. No lock is held during a request.
class ApiClient {
 public:
  ApiClient(const std::string& api_base, std::string device_token, ApiClientOptions options = {});

  // The API base with its trailing slashes removed; prefix of every endpoint URL.
  const std::string& base_url() const { return base_url_; }
  // `base_url` followed by `path` (which starts with "/").
  std::string url(std::string_view path) const;
  const HttpClient& http() const { return http_; }

  // One POST to the exchange endpoint. On success it also stores the reported
  // device_expires_at; it never touches the access-token cache.
  Result<AccessGrant> exchange_device_token();

  // Exchanges the device token and caches the new access token. A refused device token
  // (PairingExpired) also drops the cached one; other failures keep it.
  Result<std::string> refresh_access_token();

  // The cached access token while more than 60 seconds of it remain, else a fresh one.
  Result<std::string> valid_access_token();

  // The device sign-in expiry as the service last reported it; empty until then.
  std::string device_expiry() const;

  // Sends a request with the bearer access token; after a 401 it takes a fresh token, builds the
  // request again and sends it once more. That second reply is final, whatever its status.
  // `still_wanted`, when given, is asked right before each request goes out, once its token is in
  // hand (the resend included): getting a token may take a whole exchange, during which the
  // caller may lose its reason to send. When it says no, nothing more is sent and the call fails
  // with Withdrawn. A failure to get a token fails the call with SignInFailed over it, except
  // PairingExpired, which comes back as it is.
  using RequestBuilder = std::function<HttpRequest(const std::string& access_token)>;
  using SendCheck = std::function<bool()>;
  Result<HttpResponse> send_authorised(const RequestBuilder& build,
                                       const SendCheck& still_wanted = {});

 private:
  struct CachedToken {
    std::string access_token;
    BootClock::time_point expires_at;
  };

  BootClock::time_point now() const;

  const std::string base_url_;
  const std::string device_token_;
  HttpClient http_;
  TokenClock clock_;

  mutable std::shared_mutex token_lock_;
  std::optional<CachedToken> token_cache_;

  mutable std::shared_mutex expiry_lock_;
  std::string device_expires_at_;
};

// `api_base` with every trailing "/" removed (nothing else is trimmed).
std::string trim_trailing_slashes(std::string api_base);

// Builds a client; no request is made.
std::shared_ptr<ApiClient> api_client_new(const std::string& api_base,
                                          const std::string& device_token);
std::shared_ptr<ApiClient> api_client_new(const std::string& api_base,
                                          const std::string& device_token,
                                          ApiClientOptions options);

// True when the error or any of its causes is that typed failure.
bool is_pairing_expired(const Error& error);
bool is_contract_blocked(const Error& error);

}  // namespace tallyfern
