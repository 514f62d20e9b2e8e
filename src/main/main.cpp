// The program's entry: environment defaults, the capture switch, then the desktop shell.

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "api/api_client.h"
#include "commands/command_call.h"
#include "common/allocator.h"
#include "common/guarded.h"
#include "main/capture_switch.h"
#include "main/data_dir.h"
#include "main/env_defaults.h"
#include "main/setup_app.h"
#include "realtime/realtime_task.h"
#include "shell/app_config.h"
#include "shell/page_files.h"
#include "shell/restart.h"
#include "shell/shell.h"
#include "shell/stack_thread.h"
#include "shell/window_icon.h"
#include "tracker/sync_loop.h"
#include "tracker/tracking_session.h"

namespace {

// Exit code of a start-up that could not build its configuration or its shell.
constexpr int kStartupFailure = 101;

constexpr std::size_t kConfigStackBytes = 8 * 1024 * 1024;

// How long the end of the process waits for a stopped session to record its block with its
// screenshot; a session held up longer has its block recorded without.
constexpr std::chrono::seconds kLongestWaitForSessions{4};

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(kStartupFailure);
}

tallyfern::StartupServices startup_services() {
  return tallyfern::StartupServices{
      .make_api_client =
          [](const std::string& api_base, const std::string& device_token) {
            return tallyfern::api_client_new(api_base, device_token);
          },
      .start_realtime = &tallyfern::start_realtime_task,
      .start_sync = &tallyfern::start_sync_task,
  };
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tallyfern;

  return_large_buffers_promptly();
  apply_environment_defaults();
  if (std::optional<int> self_test = run_capture_switch(argc, argv)) return *self_test;

  // Made by the setup hook on the main thread; read there and by the end of the process.
  auto state = std::make_shared<Guarded<std::shared_ptr<AppState>>>();
  ShellBuilder builder(restart_arguments(argc, argv));
  builder.plugin(opener_plugin())
      .plugin(notification_plugin())
      .plugin(clipboard_manager_plugin())
      .setup([services = startup_services(), state](const std::shared_ptr<AppHandle>& app) {
        state->set(setup_app(app, services));
      })
      .invoke_handler(&invoke_handler)
      .app_data_dir(&default_app_data_dir)
      .before_exit([state] {
        // The block in progress is the user's time: it goes into the queue before the end.
        if (const std::shared_ptr<AppState> current = state->get()) {
          record_sessions_before_exit(*current, kLongestWaitForSessions);
        }
      });

  std::optional<Result<AppConfig>> config;
  if (!run_on_thread_with_stack(kConfigStackBytes, [&config] {
        config = build_app_config(web_page_files(), window_icon_rgba());
      })) {
    die("unable to create thread with 8MiB stack");
  }
  if (!config || !*config) die("failed to create the generated application configuration");

  Result<std::unique_ptr<Shell>> shell = std::move(builder).build(std::move(**config));
  if (!shell)
    die(fmt::format("error while running the Tallyfern tracker: {}", shell.error().message()));
  const int code = (*shell)->run();
  // Captures, sync passes and service calls may still be running on their own threads, and
  // whatever they finished, the block in progress included, is already in the queue. Ending
  // here, without static destructors, leaves every object they might still touch intact until
  // the process is gone.
  std::fflush(nullptr);
  std::quick_exit(code);
}
