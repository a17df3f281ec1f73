// What wakes the idle full-screen loop besides a key: a turn's event, a turn taking the session,
// an approval request, the end of background work and a resize of the terminal each ring this
// one bell, and the loop waits on its descriptor together with the terminal's, so an idle
// interface sleeps until something happens (or the cursor's next blink is due) instead of
// polling.
//
// Threads: `ring` may be called from any thread and from a signal handler; `fd` and `clear`
// belong to the loop's thread. Rings between two clears count as one. Shared by every thread
// that may ring it, so it outlives work that ends after the interface.
#pragma once

namespace kavro::tui {

class AppWakeup {
 public:
  // An eventfd; without one (descriptors exhausted) `fd` is -1, ringing does nothing and the
  // loop falls back to waking on its own (see AppLoop).
  AppWakeup();
  ~AppWakeup();
  AppWakeup(const AppWakeup&) = delete;
  AppWakeup& operator=(const AppWakeup&) = delete;

  void ring() const noexcept;
  // Readable after a ring, until `clear`.
  [[nodiscard]] int fd() const noexcept { return fd_; }
  void clear() const noexcept;

  // While `wakeup` is registered, SIGWINCH rings it (the previous disposition comes back on
  // unregister). One registration at a time, from the loop's thread.
  static void ring_on_resize(const AppWakeup* wakeup);

 private:
  int fd_;
};

}  // namespace kavro::tui
