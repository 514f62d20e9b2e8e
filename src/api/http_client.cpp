#include "api/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "api/json_reading.h"
#include "common/json_text.h"

namespace tallyfern {

namespace detail {
extern const unsigned char kCaBundleData[];
extern const std::size_t kCaBundleSize;
}  // namespace detail

namespace {

constexpr long kMaxRedirects = 10;

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct ShareDeleter {
  void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;
using ShareHandle = std::unique_ptr<CURLSH, ShareDeleter>;

// Building the client is not expected to fail; when it does the process cannot talk to the
// service at all, which is a broken invariant rather than a condition to report.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "fatal: HTTP client: %s\n", what);
  std::abort();
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) fatal("curl_global_init failed");
  });
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Whether the service answered a transfer that failed with `code`. A status line is the
// service's own (a proxy's answer to opening a tunnel is not counted). A reply that is not HTTP
// came from something that listened: libcurl takes a reply without a status line for HTTP/0.9
// and refuses it as an unsupported protocol (only http and https URLs get that far). Silence is
// no answer, however long it lasted and whatever was sent before it: a network that went away
// under the connection looks just the same.
bool service_answered(CURL* handle, CURLcode code) {
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  return status != 0 || code == CURLE_WEIRD_SERVER_REPLY || code == CURLE_UNSUPPORTED_PROTOCOL;
}

}  // namespace

struct HttpClient::Shared {
  ShareHandle share;
  // One lock per kind of shared data, as libcurl asks for them.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::string root_pem;
  long timeout_ms = 0;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks.at(static_cast<std::size_t>(data)).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks.at(static_cast<std::size_t>(data)).unlock();
  }
};

HttpClient::HttpClient(HttpClientOptions options) : shared_(std::make_unique<Shared>()) {
  init_curl_once();
  shared_->root_pem = std::string(built_in_root_certificates());
  shared_->timeout_ms = static_cast<long>(options.request_timeout.count());
  if (!options.extra_root_pem.empty()) {
    shared_->root_pem += "\n";
    shared_->root_pem += options.extra_root_pem;
  }
  shared_->share.reset(curl_share_init());
  CURLSH* share = shared_->share.get();
  if (share == nullptr) fatal("curl_share_init failed");
  bool ok = curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock) == CURLSHE_OK &&
            curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock) == CURLSHE_OK &&
            curl_share_setopt(share, CURLSHOPT_USERDATA, shared_.get()) == CURLSHE_OK;
  for (curl_lock_data data :
       {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS}) {
    ok = ok && curl_share_setopt(share, CURLSHOPT_SHARE, data) == CURLSHE_OK;
  }
  if (!ok) fatal("curl_share_setopt failed");
}

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  // A failure the service did not answer is marked, so that it is not held against the request.
  auto send_error = [&](std::string_view detail, bool answered = false) {
    return fail(Error(fmt::format("error sending request for url ({}): {}", request.url, detail),
                      answered ? ErrorKind::Plain : ErrorKind::ServiceUnreached));
  };
  // Only explicit web URLs: a base URL without a scheme must not quietly become plain http
  // (the device token would travel in clear), nor reach another protocol.
  if (!starts_with_ignoring_case(request.url, "https://") &&
      !starts_with_ignoring_case(request.url, "http://")) {
    return send_error("relative URL without a base or unsupported scheme");
  }

  EasyHandle easy(curl_easy_init());
  if (!easy) return send_error("could not create a transfer handle");
  CURL* handle = easy.get();

  HeaderList headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) return false;
    headers.release();
    headers.reset(grown);
    return true;
  };
  // "Expect:" keeps libcurl from waiting for a 100-continue before larger bodies.
  bool headers_ok = add_header("Accept: */*") && add_header("Expect:");
  for (const HttpHeader& header : request.headers) {
    headers_ok = headers_ok && add_header(header.name + ": " + header.value);
  }
  if (!headers_ok) return send_error("out of memory for headers");

  curl_blob roots{};
  roots.data = const_cast<char*>(shared_->root_pem.data());
  roots.len = shared_->root_pem.size();
  roots.flags = CURL_BLOB_NOCOPY;

  std::string body;
  std::array<char, CURL_ERROR_SIZE> error_text{};
  const char* no_path = nullptr;
  bool ok = curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str()) == CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    ok = ok && curl_easy_setopt(handle, option, value) == CURLE_OK;
  };
  set(CURLOPT_SHARE, shared_->share.get());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, error_text.data());
  set(CURLOPT_USERAGENT, kUserAgent.data());
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_TIMEOUT_MS, shared_->timeout_ms);
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  // A request sent over https is never followed onto plain http: a redirected token exchange
  // would carry the device token in clear. A base address the user set to http may still move
  // to https.
  const bool over_tls = starts_with_ignoring_case(request.url, "https://");
  set(CURLOPT_REDIR_PROTOCOLS_STR, over_tls ? "https" : "http,https");
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_CAINFO_BLOB, &roots);
  set(CURLOPT_CAPATH, no_path);
  set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  set(CURLOPT_PROXY_CAINFO_BLOB, &roots);
  set(CURLOPT_PROXY_CAPATH, no_path);
  set(CURLOPT_WRITEFUNCTION, &append_body);
  set(CURLOPT_WRITEDATA, &body);
  if (request.method == "GET" && !request.body) {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    // libcurl reads the body from the request itself, which outlives the transfer.
    static const std::string kNoBody;
    const std::string& content = request.body ? *request.body : kNoBody;
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(content.size()));
    set(CURLOPT_POSTFIELDS, content.data());
    if (request.method != "POST") set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (!ok) return send_error("could not configure the transfer");

  const CURLcode code = curl_easy_perform(handle);
  if (code == CURLE_UNSUPPORTED_PROTOCOL) {
    // A redirect to a refused scheme is still the service's answer: the caller gets that
    // reply, unfollowed, rather than a failure to reach the service.
    long redirect_status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &redirect_status);
    if (redirect_status >= 300 && redirect_status <= 399) {
      return HttpResponse{static_cast<int>(redirect_status), std::move(body)};
    }
  }
  if (code != CURLE_OK) {
    return send_error(error_text[0] != '\0' ? error_text.data() : curl_easy_strerror(code),
                      service_answered(handle, code));
  }
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  return HttpResponse{static_cast<int>(status), std::move(body)};
}

HttpRequest json_request(std::string method, std::string url, const nlohmann::json& body) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers.push_back({"Content-Type", "application/json"});
  // Queued rows and stored tokens are outside text that may hold bytes which are not UTF-8;
  // they are sent with each bad sequence replaced rather than failing the whole request.
  request.body = compact_json_text(body);
  return request;
}

HttpHeader bearer_header(const std::string& token) {
  return {"Authorization", "Bearer " + token};
}

Result<nlohmann::json> decode_json_body(const HttpResponse& response) {
  nlohmann::json value = parse_reply_json(response.body);
  if (value.is_discarded()) return fail("error decoding response body: not valid JSON");
  return value;
}

bool is_success(int status) {
  return status >= 200 && status <= 299;
}

std::string_view built_in_root_certificates() {
  return {reinterpret_cast<const char*>(detail::kCaBundleData), detail::kCaBundleSize};
}

}  // namespace tallyfern
