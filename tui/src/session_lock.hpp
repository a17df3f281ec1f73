// Waiting for the shared session with a way out: the session mutex is a plain mutex shared with
// the interface, so the wait is a try-lock repeated until it succeeds or the stop comes; the
// stop wakes the wait at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace kavro::tui {

inline bool lock_unless_stopped(std::unique_lock<std::mutex>& lock, std::stop_token stop) {
  std::mutex pause_mutex;
  std::condition_variable_any pause;
  while (!lock.try_lock()) {
    if (stop.stop_requested()) return false;
    std::unique_lock pause_lock(pause_mutex);
    pause.wait_for(pause_lock, stop, std::chrono::milliseconds(10), [] { return false; });
  }
  return true;
}

}  // namespace kavro::tui
