#include "common/task.h"

#include <pthread.h>

#include <thread>

namespace tallyfern {

void spawn_task(const std::string& name, std::function<void()> body) {
  std::thread worker([name, body = std::move(body)] {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    body();
  });
  worker.detach();
}

}  // namespace tallyfern
