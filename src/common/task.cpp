/*
 * Starts detached, named worker threads, and runs one step of work while turning its exceptions
 * into a message.
 */
#include "common/task.h"

#include <cxxabi.h>
#include <pthread.h>

#include <exception>
#include <thread>

namespace tallyfern {

void spawn_task(const std::string& name, std::function<void()> body) {
  std::thread worker([name, body = std::move(body)] {
    // Linux caps thread names at 15 characters plus the terminator, so a longer name is cut rather
    // than left unset.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    body();
  });
  worker.detach();
}

std::optional<std::string> run_task_step(const std::function<void()>& step) {
  try {
    step();
    return std::nullopt;
  } catch (const abi::__forced_unwind&) {
    throw;  // a thread being cancelled must be allowed to finish unwinding
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("unknown exception");
  }
}

}  // namespace tallyfern
