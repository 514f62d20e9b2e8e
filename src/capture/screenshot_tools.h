#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/image.h"
#include "common/error.h"

namespace tallyfern {

// One screenshot command-line tool: `program args... FILE`.
struct CaptureTool {
  const char* program;
  std::vector<std::string> args;
};

// The seven tools, in the order they are tried.
const std::vector<CaptureTool>& capture_tools();

struct ToolRunOptions {
  std::filesystem::path output_dir;                            // where the tool output file goes
  std::optional<std::string> search_path;                      // nothing means `$PATH`
  std::vector<std::pair<std::string, std::string>> extra_env;  // set in each tool's environment
  std::chrono::milliseconds time_limit{15000};
};

// The file every tool writes to in turn: "tallyfern-shot-{pid}.png".
std::filesystem::path tool_output_path(const std::filesystem::path& dir);

// Tries the tools in order and returns the first image one of them wrote. On failure the text
// is "no screenshot tool (tried: {})" naming the tools that ran but left no file or failed.
Result<Image> capture_with_tools(const ToolRunOptions& options);

}  // namespace tallyfern
