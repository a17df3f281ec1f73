// Text from outside (model answers, tool names and output, service error bodies, skill files)
// must never drive the terminal it is shown on: one escaping rule for every place that writes
// such text to a terminal, so a tool result cannot move the cursor, retitle the window or
// clear the screen.
#pragma once

#include <string>
#include <string_view>

namespace kavro::support {

enum class LineBreaks {
  kEscape,  // everything on one line (the approval question)
  kKeep,    // line feed and tab pass (multi-line tool output)
};

// Every C0 control character, DEL and every C1 character becomes "\u" and four lower-case hex
// digits; with kKeep, line feed and tab are left as they are. A byte sequence that is not UTF-8
// becomes U+FFFD. Everything else is copied unchanged.
[[nodiscard]] std::string escape_control_chars(std::string_view text,
                                               LineBreaks line_breaks = LineBreaks::kKeep);

// Whether the model's answer written to `fd` goes through escape_control_chars: at a terminal
// yes, the answer must not drive it; into a pipe or a file no, so whatever reads it gets the
// answer byte for byte. Print mode and the line interface both decide here, once at their start.
[[nodiscard]] bool escapes_answer(int fd) noexcept;

}  // namespace kavro::support
