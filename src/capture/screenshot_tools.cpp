#include "capture/screenshot_tools.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include "capture/child_process.h"
#include "capture/file_util.h"
#include "capture/png_codec.h"
#include "capture/text_util.h"
#include "common/env.h"

namespace tallyfern {

const std::vector<CaptureTool>& capture_tools() {
  static const std::vector<CaptureTool> tools{
      {"grim", {}},
      {"gnome-screenshot", {"-f"}},
      {"spectacle", {"-b", "-n", "-f", "-o"}},
      {"xfce4-screenshooter", {"-f", "-s"}},
      {"scrot", {"-o"}},
      {"maim", {}},
      {"import", {"-window", "root"}},
  };
  return tools;
}

namespace {

bool file_exists(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

}  // namespace

std::filesystem::path tool_output_path(const std::filesystem::path& dir) {
  return dir / fmt::format("tallyfern-shot-{}.png", ::getpid());
}

Result<Image> capture_with_tools(const ToolRunOptions& options) {
  const std::filesystem::path output = tool_output_path(options.output_dir);
  const std::string output_text = path_text(output);
  remove_file_quietly(output);

  ChildOptions child;
  child.search_path = options.search_path;
  // The window is told to use X11; a tool must pick its own backend. Script engine settings we
  // made tune our page alone; one the user made is the user's and stays.
  child.unset = {"GDK_BACKEND"};
  for (const std::string& name : env_defaults_applied()) {
    if (name.starts_with("JSC_")) child.unset.push_back(name);
  }
  child.set = options.extra_env;
  child.time_limit = options.time_limit;

  std::vector<std::string> tried;
  for (const CaptureTool& tool : capture_tools()) {
    std::vector<std::string> args = tool.args;
    args.push_back(output_text);
    const ChildOutcome outcome = run_child(tool.program, args, child);
    if (outcome.end == ChildEnd::NotStarted) continue;
    if (!outcome.succeeded() || !file_exists(output)) {
      tried.emplace_back(tool.program);
      remove_file_quietly(output);
      continue;
    }
    auto bytes = read_whole_file(output);
    remove_file_quietly(output);
    if (!bytes) continue;
    auto image = decode_png(*bytes);
    if (image) return image;
  }
  const std::string names =
      tried.empty() ? "none installed" : fmt::format("{}", fmt::join(tried, ", "));
  return fail(fmt::format("no screenshot tool (tried: {})", names));
}

}  // namespace tallyfern
