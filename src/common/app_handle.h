#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tallyfern {

class AppState;

// What the program needs of the desktop shell, seen from below it. The shell implements it;
// tests implement it with a recorder.
class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // The per-application data directory, or nothing when none can be determined.
  virtual std::optional<std::filesystem::path> app_data_dir() const = 0;

  // Registers the one shared state; commands receive it from the shell afterwards.
  virtual void manage_state(std::shared_ptr<AppState> state) = 0;

  // Pushes a named event with a JSON payload to the page. Callable from any thread; events
  // sent before the page is ready are queued.
  virtual void emit(const std::string& event, const nlohmann::json& payload) = 0;

  // Relaunches the same executable with the same arguments and ends this process.
  virtual void restart() = 0;
};

}  // namespace tallyfern
