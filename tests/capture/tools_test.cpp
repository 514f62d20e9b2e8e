// The command-line tool path with small fake tools on a private search path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>

#include "capture/child_process.h"
#include "capture/screenshot_tools.h"
#include "common/env.h"
#include "peers.h"
#include "support/scoped_env.h"

namespace tallyfern {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScopedEnv;
using testing::TempDir;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Tools : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(bin());
    std::filesystem::create_directory(out());
    testing::write_file(sample(), testing::png_bytes(testing::pattern_image(64, 48)));
  }

  std::filesystem::path bin() const { return tmp_.path() / "bin"; }
  std::filesystem::path out() const { return tmp_.path() / "out"; }
  std::filesystem::path sample() const { return tmp_.path() / "sample.png"; }

  // A tool script; `body` sees the output path as "$out".
  void tool(const std::string& name, const std::string& body, bool executable = true) {
    const auto path = bin() / name;
    testing::write_file(path, "#!/bin/sh\nfor out; do :; done\n" + body + "\n");
    std::filesystem::permissions(
        path, executable ? std::filesystem::perms::owner_all : std::filesystem::perms::owner_read);
  }
  std::string writes_png() const { return "cp '" + sample().native() + "' \"$out\""; }

  Result<Image> run(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    ToolRunOptions options;
    options.output_dir = out();
    options.search_path = bin().native();
    options.time_limit = limit;
    return capture_with_tools(options);
  }

  TempDir tmp_;
};

TEST_F(Tools, NoneInstalled) {
  EXPECT_EQ(run().error().message(), "no screenshot tool (tried: none installed)");
}

TEST_F(Tools, FailureRulesDecideWhoIsTried) {
  tool("grim", "exit 3");                             // fails: tried
  tool("gnome-screenshot", "exit 0");                 // no file: tried
  tool("spectacle", "echo junk > \"$out\"");          // not an image: not tried
  tool("xfce4-screenshooter", "kill -9 $$");          // killed: tried
  tool("scrot", writes_png(), /*executable=*/false);  // cannot start: not tried
  tool("maim", "exec sleep 30");                      // hangs past the limit: tried
  EXPECT_EQ(run(std::chrono::milliseconds(300)).error().message(),
            "no screenshot tool (tried: grim, gnome-screenshot, xfce4-screenshooter, maim)");
  EXPECT_TRUE(std::filesystem::is_empty(out()));
}

TEST_F(Tools, FirstUsableImageWins) {
  tool("grim", "exit 1");
  tool("scrot", "echo junk > \"$out\"");
  tool("maim", writes_png());
  tool("import", "exit 1");
  auto image = run();
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->width, 64u);
  EXPECT_EQ(image->height, 48u);
  EXPECT_TRUE(std::filesystem::is_empty(out()));
}

TEST_F(Tools, ArgumentsPathAndEnvironment) {
  // The environment as the tracker's start leaves it: the user's variables, and defaults set for
  // the window (one of them for the script engine) where the user had none.
  struct Case {
    const char* name;
    std::optional<std::string> users;  // before the defaults
    const char* ours;                  // the default
    std::optional<std::string> tool_sees;
  };
  const Case cases[] = {
      {"GDK_BACKEND", std::nullopt, "x11", std::nullopt},  // the window's choice, not a tool's
      {"GALLIUM_DRIVER", std::nullopt, "llvmpipe", "llvmpipe"},
      {"LIBGL_ALWAYS_SOFTWARE", "0", "1", "0"},
      {"JSC_useDFGJIT", std::nullopt, "false", std::nullopt},  // tunes our page alone
      {"JSC_numberOfGCMarkers", "4", "1", "4"},                // the user's own setting
  };
  std::vector<std::unique_ptr<ScopedEnv>> env;
  for (const Case& c : cases) env.push_back(std::make_unique<ScopedEnv>(c.name, c.users));
  for (const Case& c : cases) set_env_default(c.name, c.ours);

  const auto args_log = tmp_.path() / "args";
  const auto env_log = tmp_.path() / "env";
  tool("spectacle", "printf '%s|' \"$@\" > '" + args_log.native() + "'\n/usr/bin/env > '" +
                        env_log.native() + "'\n" + writes_png());
  ASSERT_TRUE(run());
  const auto expected_path = out() / ("tallyfern-shot-" + std::to_string(::getpid()) + ".png");
  EXPECT_EQ(read_text(args_log), "-b|-n|-f|-o|" + expected_path.native() + "|");
  const std::string tool_env = "\n" + read_text(env_log);
  for (const Case& c : cases) {
    if (c.tool_sees) {
      EXPECT_THAT(tool_env, HasSubstr("\n" + std::string(c.name) + "=" + *c.tool_sees + "\n"));
    } else {
      EXPECT_THAT(tool_env, Not(HasSubstr("\n" + std::string(c.name) + "=")));
    }
  }
}

TEST_F(Tools, LeftoverOutputIsRemovedFirst) {
  // An old picture at the output path must not pass for the output of a tool that wrote none.
  testing::write_file(tool_output_path(out()), testing::png_bytes(testing::pattern_image(8, 8)));
  tool("grim", "exit 0");
  EXPECT_EQ(run().error().message(), "no screenshot tool (tried: grim)");
}

// A tool gets standard input, output and error and nothing else, even while this process holds
// descriptors that are not close-on-exec (as a socket of a library may be).
TEST(ToolRun, TheChildGetsOnlyTheStandardDescriptors) {
  TempDir tmp;
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const auto listing = tmp.path() / "fds";
  // The shell lists its own descriptors, one per line, through a subshell's `ls`: the output is
  // redirected in the subshell, so the shell opens nothing itself, and the descriptor through
  // which `ls` reads the list is held by `ls`, not by the shell.
  ChildOptions options;
  options.search_path = "/bin:/usr/bin";
  const ChildOutcome outcome =
      run_child("sh", {"-c", "(ls /proc/$$/fd) > \"$0\"; :", listing.native()}, options);
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
  ASSERT_TRUE(outcome.succeeded());
  EXPECT_EQ(read_text(listing), "0\n1\n2\n");
}

TEST(ToolTable, SevenRowsInOrder) {
  std::vector<std::string> lines;
  for (const CaptureTool& t : capture_tools()) {
    std::string line = t.program;
    for (const auto& a : t.args) line += " " + a;
    lines.push_back(line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"grim", "gnome-screenshot -f", "spectacle -b -n -f -o",
                                             "xfce4-screenshooter -f -s", "scrot -o", "maim",
                                             "import -window root"}));
}

}  // namespace
}  // namespace tallyfern
