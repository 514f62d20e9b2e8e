#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "api/http_client.h"
#include "common/error.h"

namespace tallyfern::testing {

// A free loopback TCP port, as the system hands it out now; for programs that take a number
// rather than a listening socket.
std::uint16_t free_loopback_port();

// WebKitWebDriver attached to a program that is already running with its inspector server on
// `inspector_port` (WEBKIT_INSPECTOR_SERVER), so that the test, not the driver, is the program's
// parent and sees how it ends. The driver is stopped on destruction.
class PageDriver {
 public:
  explicit PageDriver(std::uint16_t inspector_port);
  ~PageDriver();
  PageDriver(const PageDriver&) = delete;
  PageDriver& operator=(const PageDriver&) = delete;

  // Opens a session on the program's window, trying again while the program is still starting.
  Result<void> attach(std::chrono::seconds guard);

  // Runs `body` in the page as an asynchronous script: `done(value)` ends it with that value.
  Result<nlohmann::json> run_async(const std::string& body);

 private:
  Result<nlohmann::json> post(const std::string& path, const nlohmann::json& body);

  pid_t pid_ = -1;
  std::string base_url_;
  std::string session_;
  HttpClient http_;
};

}  // namespace tallyfern::testing
