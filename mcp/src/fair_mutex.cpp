// Ticket queue under a plain mutex; every change wakes all waiters, and the one at the front
// of the queue takes the lock when it is free.
#include "kavro/mcp/fair_mutex.hpp"

#include <algorithm>

namespace kavro::mcp {

bool FairMutex::lock(std::stop_token stop) {
  std::unique_lock guard(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  waiting_.push_back(ticket);
  const bool mine =
      changed_.wait(guard, stop, [&] { return !locked_ && waiting_.front() == ticket; });
  if (!mine) {
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
    // The next in line may be free to go now.
    changed_.notify_all();
    return false;
  }
  waiting_.pop_front();
  locked_ = true;
  return true;
}

void FairMutex::unlock() {
  {
    std::lock_guard guard(mutex_);
    locked_ = false;
  }
  changed_.notify_all();
}

}  // namespace kavro::mcp
