/*
 * Blocks the calling thread for the whole given duration.
 */
#include "realtime/sleeper.h"

#include <thread>

namespace tallyfern {

void ThreadSleeper::sleep_for(std::chrono::seconds duration) {
  std::this_thread::sleep_for(duration);
}

}  // namespace tallyfern
