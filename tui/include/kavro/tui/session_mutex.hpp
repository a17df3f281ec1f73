// The lock around the full-screen interface's shared session. A turn holds it for the whole
// turn, a slash command while it runs, and drawing only tries it: the status bar shows "?" while
// it is taken.
//
// Two things a std::mutex cannot do: whoever holds it may let another thread release it, so the
// event loop can take it for a turn whose thread has not started yet and the very next frame
// shows it taken; and a wait for it ends at once when the waiter is asked to stop.
//
// Work that was stopped before it took the session never takes it, even when it is free: a
// command or turn cancelled before its thread ran (its thread may start long after the cancel)
// must not run then. Work that already holds it sees a later stop at its own next wait.
//
// Thread safety: every member may be called from any thread. Meets Lockable, so std::unique_lock
// and std::lock_guard work with it.
#pragma once

#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace kavro::tui {

class SessionMutex {
 public:
  SessionMutex() = default;
  SessionMutex(const SessionMutex&) = delete;
  SessionMutex& operator=(const SessionMutex&) = delete;

  // Waits as long as the holder keeps it.
  void lock();
  [[nodiscard]] bool try_lock();
  // Wakes a waiter; the thread that releases it need not be the one that took it.
  void unlock();
  // Waits until it is free or `stop` is requested; true when taken. False, and not taken, once
  // `stop` is requested, also when it was free all along. The release and the stop each end the
  // wait at once.
  [[nodiscard]] bool lock_unless_stopped(std::stop_token stop);

 private:
  std::mutex mutex_;
  std::condition_variable_any freed_;
  bool held_ = false;
};

}  // namespace kavro::tui
