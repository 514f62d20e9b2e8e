#include "api/api_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "api/json_reading.h"
#include "common/http_status.h"

namespace tallyfern {

using nlohmann::json;

namespace {

constexpr std::string_view kExchangePath = "/v1/auth/device/token";
constexpr std::int64_t kDefaultLifetimeSecs = 3600;
constexpr std::int64_t kMinimumLifetimeSecs = 60;
// The longest lifetime a cached token is given, whatever the service grants: far beyond any real
// access token, and far below what the clock can count (a lifetime of about 9.2e9 s or more
// would overflow it). A token revoked meanwhile is still caught by the resend after a 401.
constexpr std::int64_t kLongestCachedLifetimeSecs = 365LL * 24 * 3600;
// A token is not handed out when this little of its lifetime is left.
constexpr std::chrono::seconds kExpiryMargin{60};

// The failure of a request that never went out for want of an access token. It says nothing
// about the request, and is marked so. A refused device token stays as it came, for the
// callers that look for it.
Error without_token(Error error) {
  if (has_kind(error, ErrorKind::PairingExpired)) return error;
  std::string message = error.message();
  return Error(std::move(message), ErrorKind::SignInFailed, std::move(error));
}

// A refusal of the device token itself, as opposed to the service having trouble: the service
// answers 401, 403 or 404 with its usual JSON error object.
bool refuses_device_token(int status, const std::string& body) {
  if (status != 401 && status != 403 && status != 404) return false;
  const json value = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return false;
  return value.contains("error") || value.contains("message") || value.contains("code");
}

}  // namespace

std::string trim_trailing_slashes(std::string api_base) {
  while (!api_base.empty() && api_base.back() == '/') api_base.pop_back();
  return api_base;
}

ApiClient::ApiClient(const std::string& api_base, std::string device_token,
                     ApiClientOptions options)
    : base_url_(trim_trailing_slashes(api_base)),
      device_token_(std::move(device_token)),
      http_(std::move(options.http)),
      clock_(std::move(options.clock)) {}

std::string ApiClient::url(std::string_view path) const {
  return base_url_ + std::string(path);
}

BootClock::time_point ApiClient::now() const {
  return clock_ ? clock_() : BootClock::now();
}

Result<AccessGrant> ApiClient::exchange_device_token() {
  const HttpRequest request =
      json_request("POST", url(kExchangePath), json{{"device_token", device_token_}});
  auto response = http_.send(request);
  if (!response) {
    return fail(Error("couldn't reach Tallyfern to sign in — check your internet connection",
                      response.error()));
  }
  if (!is_success(response->status)) {
    if (refuses_device_token(response->status, response->body)) {
      return fail(Error::pairing_expired());
    }
    return fail(fmt::format("Tallyfern couldn't sign this device in right now ({}) — retrying",
                            http_status_text(response->status)));
  }

  auto body = decode_json_body(*response);
  if (!body) return fail(body.error());
  auto access_token = json_string_member(*body, "access_token");
  if (!access_token) return fail("no access_token in exchange response");

  const std::int64_t expires_in =
      json_i64_member(*body, "expires_in").value_or(kDefaultLifetimeSecs);
  if (auto expires_at = json_string_member(*body, "device_expires_at")) {
    std::unique_lock lock(expiry_lock_);
    device_expires_at_ = std::move(*expires_at);
  }
  return AccessGrant{std::move(*access_token),
                     expires_in > kMinimumLifetimeSecs ? expires_in : kMinimumLifetimeSecs};
}

Result<std::string> ApiClient::refresh_access_token() {
  auto grant = exchange_device_token();
  if (!grant) {
    // A device the service no longer signs in (revoked on the web) has no use for the token it
    // was given before: dropping it lets every later caller meet the refusal at once, instead of
    // sending with that token until it runs out. Any other failure keeps it.
    if (is_pairing_expired(grant.error())) {
      std::unique_lock lock(token_lock_);
      token_cache_.reset();
    }
    return fail(grant.error());
  }
  // The lifetime counts from the end of the exchange.
  const auto expires_at =
      now() + std::chrono::seconds(std::min(grant->lifetime_secs, kLongestCachedLifetimeSecs));
  {
    std::unique_lock lock(token_lock_);
    token_cache_ = CachedToken{grant->access_token, expires_at};
  }
  return std::move(grant->access_token);
}

Result<std::string> ApiClient::valid_access_token() {
  {
    std::shared_lock lock(token_lock_);
    if (token_cache_ && now() + kExpiryMargin < token_cache_->expires_at) {
      return token_cache_->access_token;
    }
  }
  return refresh_access_token();
}

std::string ApiClient::device_expiry() const {
  std::shared_lock lock(expiry_lock_);
  return device_expires_at_;
}

Result<HttpResponse> ApiClient::send_authorised(const RequestBuilder& build,
                                                const SendCheck& still_wanted) {
  const auto send = [&](const std::string& token) -> Result<HttpResponse> {
    if (still_wanted && !still_wanted()) {
      return fail(Error("withdrawn before it was sent", ErrorKind::Withdrawn));
    }
    return http_.send(build(token));
  };
  auto token = valid_access_token();
  if (!token) return fail(without_token(token.error()));
  auto response = send(*token);
  if (!response || response->status != 401) return response;

  auto fresh = refresh_access_token();
  if (!fresh) return fail(without_token(fresh.error()));
  return send(*fresh);
}

std::shared_ptr<ApiClient> api_client_new(const std::string& api_base,
                                          const std::string& device_token) {
  return api_client_new(api_base, device_token, ApiClientOptions{});
}

std::shared_ptr<ApiClient> api_client_new(const std::string& api_base,
                                          const std::string& device_token,
                                          ApiClientOptions options) {
  return std::make_shared<ApiClient>(api_base, device_token, std::move(options));
}

bool is_pairing_expired(const Error& error) {
  return has_kind(error, ErrorKind::PairingExpired);
}

bool is_contract_blocked(const Error& error) {
  return has_kind(error, ErrorKind::ContractBlocked);
}

}  // namespace tallyfern
