#pragma once

#include <functional>

namespace tallyfern {

// Runs `work` on the main loop's thread: at once when called there, else as soon as the loop
// gets to it. Callable from any thread.
void run_on_main_thread(std::function<void()> work);

}  // namespace tallyfern
