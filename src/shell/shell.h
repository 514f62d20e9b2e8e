#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/command_call.h"
#include "common/app_handle.h"
#include "common/error.h"
#include "shell/app_config.h"
#include "shell/plugin.h"

namespace tallyfern {

using SetupHook = std::function<void(const std::shared_ptr<AppHandle>&)>;
using InvokeHandler = std::function<bool(CommandCall)>;
using DataDirProvider = std::function<std::optional<std::filesystem::path>()>;

class Shell;

// Collects what the shell is made of; `build` then turns it and the configuration into a
// running shell. Registration order is kept: plugins are consulted in the order added.
class ShellBuilder {
 public:
  // `command_line` is kept for restarting with the same arguments.
  explicit ShellBuilder(std::vector<std::string> command_line);

  ShellBuilder& plugin(std::unique_ptr<ShellPlugin> plugin);
  // Called once on the main thread, right after the window has been created.
  ShellBuilder& setup(SetupHook hook);
  // Receives every call whose name is not a shell operation.
  ShellBuilder& invoke_handler(InvokeHandler handler);
  ShellBuilder& app_data_dir(DataDirProvider provider);
  // Called on the main thread once before the end of the process, whatever ends it first (the
  // window closed, SIGTERM, SIGINT or SIGHUP, a restart, the display going away) and whatever
  // comes after. The window has gone or is hidden by then, but for a restart, which may fail
  // and go on running in it; the hook then runs again before the end that comes later.
  ShellBuilder& before_exit(std::function<void()> hook);

  // Opens the display and prepares the web view's context. Fails when GTK cannot start.
  Result<std::unique_ptr<Shell>> build(AppConfig config) &&;

 private:
  std::vector<std::string> command_line_;
  std::vector<std::unique_ptr<ShellPlugin>> plugins_;
  SetupHook setup_;
  InvokeHandler invoke_handler_;
  DataDirProvider app_data_dir_;
  std::function<void()> before_exit_;
};

class Shell {
 public:
  struct Core;
  explicit Shell(std::shared_ptr<Core> core);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // The application handle (also what the setup hook receives); usable from any thread.
  std::shared_ptr<AppHandle> handle() const;

  // Runs the event loop on this (the main) thread: creates the window once the loop is ready,
  // and calls the setup hook. Returns once the `before_exit` hook has run after the loop ended:
  // 0 when the window was closed, `exit_code_for_signal` of a signal that ended it.
  int run();

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace tallyfern
