// Switching the terminal into full-screen mode (raw input, bracketed paste, the alternate screen,
// keyboard enhancement) and back.
//
// Entering: raw mode, bracketed paste on, the alternate screen, then the keyboard-enhancement
// flags pushed (value 1, disambiguate escape codes). The alternate screen comes before the push
// because the two screens keep separate flag stacks: pushed on the main screen, the enhancement
// would be off inside the interface and left on in the user's shell afterwards.
// Leaving: raw mode off, bracketed paste off, the flags popped, the alternate screen left (and
// left once more together with raw mode as the final restore), the cursor shown when the last
// frame hid it. Every step is tried whatever happened to the one before: a terminal left in raw
// mode or on the alternate screen is worse than an error message. A set-up that fails half-way
// undoes the steps it had taken.
//
// While the interface is up, a crash (fatal signal, std::terminate) and SIGTERM, SIGHUP, SIGINT
// or SIGQUIT restore the terminal first (terminal modes, paste off, flags popped, alternate
// screen left, cursor shown) with async-signal-safe calls only, then hand the event on to
// whatever handled it before (the crash report, the default action). The hooks are installed
// by the first `enter` and stay for the rest of the process; with no full-screen session they
// only pass the event on.
//
// Only one FullScreen can be active in a process. Create and leave it on one thread.
#pragma once

#include <unistd.h>

#include <expected>
#include <string_view>

#include "kavro/support/error_chain.hpp"

namespace kavro::term {

namespace control {
inline constexpr std::string_view kBracketedPasteOn = "\x1b[?2004h";
inline constexpr std::string_view kBracketedPasteOff = "\x1b[?2004l";
inline constexpr std::string_view kPushKeyboardFlags = "\x1b[>1u";
inline constexpr std::string_view kPopKeyboardFlags = "\x1b[<1u";
inline constexpr std::string_view kEnterAlternateScreen = "\x1b[?1049h";
inline constexpr std::string_view kLeaveAlternateScreen = "\x1b[?1049l";
inline constexpr std::string_view kShowCursor = "\x1b[?25h";
}  // namespace control

class FullScreen {
 public:
  // Puts the terminal on `in_fd` (raw mode) and `out_fd` (control sequences, each written as
  // soon as it is issued) into full-screen mode. Fails with a clear text when either is not a
  // terminal, with the system's error text when a step fails (the steps taken are undone), and
  // when another FullScreen is active.
  [[nodiscard]] static std::expected<FullScreen, support::Error> enter(int in_fd = STDIN_FILENO,
                                                                       int out_fd = STDOUT_FILENO);

  FullScreen(FullScreen&& other) noexcept;
  FullScreen& operator=(FullScreen&&) = delete;
  FullScreen(const FullScreen&) = delete;
  FullScreen& operator=(const FullScreen&) = delete;
  // Leaves full-screen mode if `leave` was not called; errors are dropped.
  ~FullScreen();

  // Restores the terminal. Returns the first failure of turning raw mode off or leaving the
  // alternate screen (the system's error text) after every step has been tried; a failure of
  // the final restore or of showing the cursor goes to standard error as "Failed to restore
  // terminal: {}" or "Failed to show the cursor: {}". Later calls do nothing.
  [[nodiscard]] std::expected<void, support::Error> leave();

  // The drawing code says whether the frame it last wrote hid the cursor, so that leaving shows
  // it again. Async-signal-safe.
  static void set_cursor_hidden(bool hidden) noexcept;

 private:
  FullScreen() = default;
  bool active_ = false;
};

// Installs the crash and termination hooks described above; `FullScreen::enter` calls it.
// Idempotent.
void install_terminal_restore_hooks();

}  // namespace kavro::term
