// A virtual X server for the tests of the clipboard and of the full-screen interface's copies:
// a real display that a test can also stall (it then answers nothing) or make die.
//
// Reachable over an abstract local socket only: no TCP, and no socket file under /tmp/.X11-unix,
// so that a server a test kills, or one that dies stalled, leaves no file behind. Each server
// picks a display number nobody uses, so tests never meet a display of the user's or of another
// test.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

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
  // Stalls the server (it answers nothing, and its connections stay open) or lets it go on.
  void stall(bool stalled) const;
  // Kills the server at once, stalled or not, and reaps it: every connection to it breaks.
  void kill();

 private:
  explicit Xvfb(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  std::string display_;
};

}  // namespace kavro::testsupport
