#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tallyfern {

struct HttpHeader {
  std::string name;
  std::string value;
};

// One request, complete: requests are rebuilt from scratch for a resend, never patched.
struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  std::optional<std::string> body;  // sent with its Content-Length when present
};

struct HttpResponse {
  int status = 0;
  std::string body;
};

struct HttpClientOptions {
  // PEM certificates trusted in addition to the built-in roots. Only tests set it (to trust
  // the authority of a loopback fake); nothing reachable from settings or commands does.
  std::string extra_root_pem;
  // The limit on one whole request. Only tests shorten it, to meet a silent peer quickly.
  std::chrono::milliseconds request_timeout{30'000};
};

// The one HTTP client of a paired device. Every request shares its connection pool, DNS cache
// and TLS sessions; requests may run on any number of threads at once. Server certificates
// and host names are checked against the root authorities compiled into the program; proxies
// come from the usual environment variables (http_proxy, https_proxy, no_proxy, ...).
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the whole reply. Any status is a reply; the error is for a
  // request that could not be sent or whose reply did not arrive (including the 30-second
  // whole-request time-out). The error is ServiceUnreached unless the service answered: part
  // of its reply arrived, or its reply could not be read as HTTP.
  // Redirects are followed, except from https to anything else: that redirect comes back as the
  // reply.
  Result<HttpResponse> send(const HttpRequest& request) const;

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

inline constexpr std::string_view kUserAgent = "TallyfernTracker/0.1.20";

// A request whose body is `body` written compact with sorted keys, as "application/json". Text
// that is not valid UTF-8 goes out with U+FFFD in place of each bad sequence.
HttpRequest json_request(std::string method, std::string url, const nlohmann::json& body);

// The `Authorization` header for a bearer token.
HttpHeader bearer_header(const std::string& token);

// The reply body as JSON, or the client's body-decoding error.
Result<nlohmann::json> decode_json_body(const HttpResponse& response);

bool is_success(int status);

// The root authorities compiled into the program, as one PEM text.
std::string_view built_in_root_certificates();

}  // namespace tallyfern
