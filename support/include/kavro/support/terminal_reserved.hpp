// Whether an interface draws on the terminal, so that child processes must keep off it.
//
// While the full-screen interface is up it reads every key from the terminal and paints every
// cell of it: a hook or a shell command that inherited the terminal would steal keystrokes or
// write over the frame. Code that starts such children asks here and then gives them /dev/null
// as standard input and captures what they print. Thread-safe.
#pragma once

namespace kavro::support {

void set_terminal_reserved(bool reserved) noexcept;
[[nodiscard]] bool terminal_reserved() noexcept;

}  // namespace kavro::support
