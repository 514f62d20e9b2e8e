#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "capture/image.h"
#include "common/error.h"

namespace tallyfern {

// Decodes "%XX" escapes byte by byte; a "%" not followed by two hexadecimal digits stays.
std::string percent_decode(std::string_view text);

// The local path a portal's "file://" URI names. Errors: "unexpected uri scheme: {}",
// "uri path not utf-8: {}".
Result<std::filesystem::path> portal_uri_path(const std::string& uri);

// Runs one portal request on the thread "portal-screenshot" and waits for its answer at most
// `time_limit` (monotonic clock). The thread is never joined: one the caller gave up on keeps
// waiting for the portal. While such a request is still open, a new attempt opens no second
// request (which would stack a second permission dialog) but waits for the open one's answer.
Result<std::string> request_portal_uri(std::function<Result<std::string>()> request,
                                       std::chrono::milliseconds time_limit);

// True while a portal request's thread is still waiting for the portal's answer.
bool portal_request_pending();

// The whole portal step: request, check and decode the URI, read the file, remove it, decode.
// Error texts carry no prefix; the chain adds "desktop portal: ".
Result<Image> capture_with_portal(std::function<Result<std::string>()> request,
                                  std::chrono::milliseconds time_limit);

}  // namespace tallyfern
