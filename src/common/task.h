#pragma once

#include <functional>
#include <string>

namespace tallyfern {

// Starts `body` on a thread of its own that nobody joins: the background tasks run for the
// life of the process, and service commands answer through their responder when done.
// `name` (at most 15 characters) shows in debuggers and `top -H`.
void spawn_task(const std::string& name, std::function<void()> body);

}  // namespace tallyfern
