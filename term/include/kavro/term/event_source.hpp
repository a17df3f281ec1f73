// Reads the terminal's input descriptor and hands out events: a poll that waits at most a given
// time, and a read of the event the poll announced.
//
// A lone Esc: a sequence cut short (Esc alone, Esc [ ...) is held for `kEscWait` after the
// last byte arrived before it counts as typed keys. 50 ms is long enough for a sequence the
// terminal wrote in one go but that arrived in two reads (a pty buffer boundary, an SSH packet),
// and short enough that Esc feels immediate. Terminals that speak the keyboard-enhancement
// protocol send Esc as a sequence of its own, so there it is never held.
//
// Not thread-safe; owned by the event loop's thread. The descriptor is borrowed, not closed.
#pragma once

#include <chrono>
#include <expected>
#include <optional>

#include "kavro/term/error.hpp"
#include "kavro/term/event.hpp"
#include "kavro/term/input_parser.hpp"

namespace kavro::term {

inline constexpr std::chrono::milliseconds kEscWait{50};

class EventSource {
 public:
  explicit EventSource(int fd, std::chrono::milliseconds esc_wait = kEscWait) noexcept
      : fd_(fd), esc_wait_(esc_wait) {}

  // Waits at most `timeout` until an event is ready. true: `read` returns it without waiting.
  // false: no event, also when a signal interrupted the wait (EINTR). Errors: end of input or a
  // hang-up of the terminal, or a failing poll or read; each comes back once per call, never as
  // a busy loop of empty polls.
  [[nodiscard]] std::expected<bool, TermError> poll(std::chrono::milliseconds timeout);

  // `poll` also returns false, at once, while `fd` is readable: a caller that waits for other
  // work besides the terminal (a self-pipe, an eventfd) gets woken by it. The descriptor is
  // borrowed and never read here; the caller drains it, or every poll returns at once. -1
  // (the default) watches nothing else.
  void also_wake_on(int fd) noexcept { wake_fd_ = fd; }

  // The next event, waiting for one as long as it takes; the descriptor of `also_wake_on` does
  // not end this wait. Errors as for `poll`.
  [[nodiscard]] std::expected<Event, TermError> read();

 private:
  // `poll`, waking also on `wake_fd` unless it is -1.
  [[nodiscard]] std::expected<bool, TermError> wait_for_event(std::chrono::milliseconds timeout,
                                                              int wake_fd);

  int fd_;
  int wake_fd_ = -1;
  std::chrono::milliseconds esc_wait_;
  InputParser parser_;
  // When the held bytes count as complete.
  std::optional<std::chrono::steady_clock::time_point> esc_deadline_;
};

}  // namespace kavro::term
