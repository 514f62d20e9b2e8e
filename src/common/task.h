#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tallyfern {

// Starts `body` on a thread of its own that nobody joins: the background tasks run for the
// life of the process, and service commands answer through their responder when done.
// `name` (at most 15 characters) shows in debuggers and `top -H`.
void spawn_task(const std::string& name, std::function<void()> body);

// Runs one step of a background task: a sync pass, a realtime turn, a tracking tick, a command.
// An exception that escapes the step stops here instead of unwinding out of the thread, which
// would end the whole process; its text is returned so that the task can report it in its own
// way and go on with its next step. Nothing is returned when the step ended normally.
std::optional<std::string> run_task_step(const std::function<void()>& step);

}  // namespace tallyfern
