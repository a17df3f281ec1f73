// A virtual X server for the tests of the clipboard and of the full-screen interface's copies:
// a real display that a test can also stall (it then answers nothing) or make die.
//
// Reachable over an abstract local socket only: no TCP, and no socket file under /tmp/.X11-unix,
// so that a server a test kills, or one that dies stalled, leaves no file behind. Each server
// picks a display number nobody uses, so tests never meet a display of the user's or of another
// test. A server ends with the test program however that ends (a crash, a time-out's kill).
//
// Starting one makes the test program ignore SIGPIPE, as kavro does: a client of a server the
// test kills then gets EPIPE from its next write instead of a signal that ends the program.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>

#include "kavro/support/child_process.hpp"

namespace kavro::testsupport {

// Whether `program` is an executable file in one of the folders of PATH.
[[nodiscard]] bool on_path(const std::string& program);

class Xvfb {
 public:
  // A running server, or nothing when it would not start (or say its display) within 20 s.
  [[nodiscard]] static std::optional<Xvfb> start();

  Xvfb(Xvfb&& other) noexcept;
  Xvfb& operator=(Xvfb&&) = delete;
  // Ends the server (a stalled one too) and reaps it, unless it was killed already: asks it to
  // exit, and kills it when it has not within a few seconds.
  ~Xvfb();

  // The display name for DISPLAY, such as ":3".
  [[nodiscard]] const std::string& display() const { return display_; }
  // The server's process id; -1 once it was killed.
  [[nodiscard]] pid_t pid() const { return child_ ? child_->pid() : -1; }
  // Stalls the server (it answers nothing, and its connections stay open) or lets it go on.
  void stall(bool stalled) const;
  // Kills the server at once, stalled or not, and reaps it: every connection to it breaks.
  void kill();

 private:
  explicit Xvfb(support::ChildProcess child) : child_(std::move(child)) {}
  std::optional<support::ChildProcess> child_;  // none once killed, or moved from
  std::string display_;
};

}  // namespace kavro::testsupport
