/*
 * Runs a callable on a new POSIX thread with a chosen stack size and blocks until it returns,
 * turning any pthread error into a failed result.
 */
#include "shell/stack_thread.h"

#include <fmt/format.h>
#include <pthread.h>

#include <cstring>

namespace tallyfern {

namespace {

void* run_work(void* data) {
  (*static_cast<std::function<void()>*>(data))();
  return nullptr;
}

}  // namespace

Result<void> run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> work) {
  pthread_attr_t attributes;
  if (int error = pthread_attr_init(&attributes); error != 0) {
    return fail(fmt::format("thread attributes: {}", std::strerror(error)));
  }
  int error = pthread_attr_setstacksize(&attributes, stack_bytes);
  pthread_t thread{};
  // A rejected stack size skips thread creation, so its error is reported instead.
  if (error == 0) error = pthread_create(&thread, &attributes, &run_work, &work);
  pthread_attr_destroy(&attributes);
  if (error != 0) return fail(fmt::format("thread: {}", std::strerror(error)));
  // Joining keeps `work`, passed by address, alive until the thread is done with it.
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace tallyfern
