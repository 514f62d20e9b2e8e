#include "main/running_sessions.h"

#include <algorithm>
#include <utility>

namespace tallyfern {

void RunningSessions::started(std::uint64_t number) {
  std::lock_guard lock(mutex_);
  sessions_.try_emplace(number);
}

void RunningSessions::ended(std::uint64_t number) {
  {
    std::lock_guard lock(mutex_);
    sessions_.erase(number);
  }
  changed_.notify_all();
}

void RunningSessions::begin_block(std::uint64_t number, BlockSoFar block) {
  std::lock_guard lock(mutex_);
  sessions_[number].block = std::move(block);
}

void RunningSessions::count(std::uint64_t number, std::uint64_t billable_secs,
                            std::uint64_t activity_pct, std::uint64_t keystrokes,
                            std::uint64_t mouse_clicks) {
  std::lock_guard lock(mutex_);
  const auto session = sessions_.find(number);
  if (session == sessions_.end() || !session->second.block) return;
  BlockSoFar& block = *session->second.block;
  block.billable_secs = billable_secs;
  block.activity_pct = activity_pct;
  block.keystrokes = keystrokes;
  block.mouse_clicks = mouse_clicks;
}

void RunningSessions::drop_block(std::uint64_t number) {
  std::lock_guard lock(mutex_);
  if (const auto session = sessions_.find(number); session != sessions_.end()) {
    session->second.block.reset();
  }
}

bool RunningSessions::claim_block(std::uint64_t number) {
  std::lock_guard lock(mutex_);
  const auto session = sessions_.find(number);
  // A session nobody waits for writes its own blocks.
  if (session == sessions_.end()) return true;
  if (!session->second.block) return false;
  session->second.block.reset();
  session->second.writing = true;
  return true;
}

void RunningSessions::block_written(std::uint64_t number) {
  {
    std::lock_guard lock(mutex_);
    if (const auto session = sessions_.find(number); session != sessions_.end()) {
      session->second.writing = false;
    }
  }
  changed_.notify_all();
}

std::vector<BlockSoFar> RunningSessions::wait_then_take(Clock::time_point deadline,
                                                        Clock::time_point writes_deadline) {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, deadline, [this] { return sessions_.empty(); });
  std::vector<BlockSoFar> taken;
  for (auto& [number, session] : sessions_) {
    if (session.block) taken.push_back(*std::exchange(session.block, std::nullopt));
  }
  changed_.wait_until(lock, writes_deadline, [this] {
    return std::ranges::none_of(sessions_, [](const auto& entry) { return entry.second.writing; });
  });
  return taken;
}

}  // namespace tallyfern
