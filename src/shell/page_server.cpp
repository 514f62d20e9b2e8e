/*
 * Turns a request URI into a response: it checks the origin, takes the path, looks it up in the
 * embedded table and decompresses it.
 */
#include "shell/page_server.h"

#include "shell/origin.h"

namespace tallyfern {

namespace {

PageResponse plain_response(int status, std::string reason) {
  PageResponse response;
  response.status = status;
  // The body copies reason before reason is moved from.
  response.body = reason;
  response.reason = std::move(reason);
  response.mime_type = "text/plain";
  response.headers = {{"X-Content-Type-Options", "nosniff"}};
  return response;
}

}  // namespace

PageResponse serve_page_request(const AppConfig& config, std::string_view uri) {
  if (!is_app_uri(uri)) return plain_response(404, "Not Found");
  std::string path(app_uri_path(uri));
  // The root maps to the configured page, so with page "index.html" the path "/" becomes
  // "/index.html".
  if (path == "/") path = "/" + config.window.page;

  const EmbeddedFile* file = find_page_file(*config.page, path);
  if (file == nullptr) return plain_response(404, "Not Found");
  Result<std::string> body = decompress_page_file(*file);
  if (!body) return plain_response(500, "Internal Server Error");

  PageResponse response;
  response.status = 200;
  response.reason = "OK";
  response.mime_type = std::string(file->mime_type);
  response.body = std::move(*body);
  response.headers = {
      {"Content-Type", response.mime_type},
      {"X-Content-Type-Options", "nosniff"},
      {"Cache-Control", "no-cache"},
  };
  // The policy header goes only with "/index.html", whether it was asked for by name or reached
  // through "/".
  if (path == "/index.html") {
    response.headers.emplace_back("Content-Security-Policy", document_policy(config));
  }
  return response;
}

}  // namespace tallyfern
