#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "capture/image.h"
#include "common/error.h"

namespace tallyfern {

// The tools the report looks for, in order (the first six of the capture chain's table).
const std::vector<std::string>& probed_tools();

// The names in `names` found as regular files (links followed, execute bit not needed) in the
// directories of `search_path`, in list order. Nothing when the path is absent.
std::vector<std::string> find_installed_tool(const std::vector<std::string>& names,
                                             const std::optional<std::string>& search_path);

// True when every 997th pixel of the image (as 8-bit RGBA) equals the first one.
bool looks_blank(const Image& rgba);

// What the self-test talks to; the defaults are the real screen, clock and terminal.
struct SelfTestHooks {
  std::function<Result<std::vector<std::uint8_t>>()> shoot;
  std::function<void(std::chrono::seconds)> sleep;
  std::ostream* out = nullptr;
};

// Takes `count` screenshots two seconds apart, saves them in the test folder, prints the
// report and returns 0 when every shot had real content, 1 otherwise.
int capture_self_test(std::uint32_t count);
int capture_self_test(std::uint32_t count, const SelfTestHooks& hooks);

}  // namespace tallyfern
