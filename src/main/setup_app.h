#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/app_handle.h"
#include "main/app_state.h"

namespace tallyfern {

// The pieces start-up wires together that live in higher layers; the real program passes the
// API client constructor and the two background tasks, tests pass doubles.
struct StartupServices {
  std::function<std::shared_ptr<ApiClient>(const std::string& api_base,
                                           const std::string& device_token)>
      make_api_client;
  std::function<void(std::shared_ptr<AppHandle>, std::shared_ptr<AppState>)> start_realtime;
  std::function<void(std::shared_ptr<AppState>)> start_sync;
};

// Opens the queue at the first place that works: the data directory, the temporary directory,
// then memory. A queue that cannot open even in memory is fatal (this aborts).
std::shared_ptr<Queue> open_queue_with_fallbacks(const std::filesystem::path& data_dir);

// Narrows an open queue file to owner-only access; false when the file system refuses.
using NarrowToOwner = bool (*)(int fd);

// The same, narrowing with `narrow` instead of fchmod: tests pass a step that fails, as it does
// on a mount that keeps no modes, which no test can mount.
std::shared_ptr<Queue> open_queue_with_fallbacks(const std::filesystem::path& data_dir,
                                                 NarrowToOwner narrow);

// The setup hook: data directory, settings, queue, state, stored pairing, background tasks,
// managed state. Never fails (short of the fatal queue case).
std::shared_ptr<AppState> setup_app(const std::shared_ptr<AppHandle>& app,
                                    const StartupServices& services);

}  // namespace tallyfern
