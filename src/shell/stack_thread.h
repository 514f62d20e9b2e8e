#pragma once

#include <cstddef>
#include <functional>

#include "common/error.h"

namespace tallyfern {

// Runs `work` on a new thread with a stack of `stack_bytes` and waits for it to finish.
// Fails, without running `work`, when such a thread cannot be started.
Result<void> run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> work);

}  // namespace tallyfern
