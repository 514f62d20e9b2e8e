#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tallyfern {

// How a child program ended.
enum class ChildEnd {
  NotStarted,  // not found on the search path, not executable, or the start failed
  Exited,      // a normal exit; see `status`
  Signalled,   // killed by a signal
  TimedOut,    // still running at the time limit, then killed
};

struct ChildOutcome {
  ChildEnd end = ChildEnd::NotStarted;
  int status = 0;  // the exit status when `end` is Exited
  bool succeeded() const { return end == ChildEnd::Exited && status == 0; }
};

struct ChildOptions {
  // Directories to look `program` up in, ':'-separated; nothing means `$PATH`.
  std::optional<std::string> search_path;
  // Variables taken out of the child's copy of this process's environment.
  std::vector<std::string> unset;
  // Variables set (or replaced) in the child's environment.
  std::vector<std::pair<std::string, std::string>> set;
  std::chrono::milliseconds time_limit{15000};
};

// The first executable regular file named `program` in the ':'-separated directories (an empty
// entry is the current directory). A name holding '/' is taken as it stands.
std::optional<std::string> find_on_path(const std::string& program, const std::string& search_path);

// Runs `program` with `args` (never through a shell) and waits for it, at most `time_limit`;
// after that the child and anything it started in its process group are killed.
// Standard input, output and error are inherited, and no other descriptor.
ChildOutcome run_child(const std::string& program, const std::vector<std::string>& args,
                       const ChildOptions& options);

}  // namespace tallyfern
