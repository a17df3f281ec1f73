// The shared session's lock: a flag under a mutex, so any thread may release it and a stop ends
// a wait for it.
#include "kavro/tui/session_mutex.hpp"

namespace kavro::tui {

void SessionMutex::lock() {
  std::unique_lock lock(mutex_);
  freed_.wait(lock, [&] { return !held_; });
  held_ = true;
}

bool SessionMutex::try_lock() {
  const std::lock_guard lock(mutex_);
  if (held_) return false;
  held_ = true;
  return true;
}

void SessionMutex::unlock() {
  {
    const std::lock_guard lock(mutex_);
    held_ = false;
  }
  freed_.notify_one();
}

bool SessionMutex::lock_unless_stopped(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // The wait answers "free" even after a stop when nobody held it; the stop wins.
  if (!freed_.wait(lock, stop, [&] { return !held_; }) || stop.stop_requested()) return false;
  held_ = true;
  return true;
}

}  // namespace kavro::tui
