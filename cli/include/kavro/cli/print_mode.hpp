// Print mode: one prompt from the command line, answered in one turn. Answer text goes to
// standard output as it streams in, tool calls and results as lines on standard error; when
// the turn has finished and all its events are printed, one final newline ends the output.
// Text from outside is never written raw to a terminal: tool lines always have their control
// characters escaped, and so does the answer when standard output is a terminal; into a pipe
// or a file the answer stays byte for byte.
#pragma once

#include <string>

#include "kavro/cli/output.hpp"
#include "kavro/cli/run_objects.hpp"

namespace kavro::cli {

// Runs the turn on the calling thread while a printer thread writes its events. Errors: the
// turn's error under "agent turn failed" (no final newline then), or a failed write
// ("failed printing to stdout: ...").
[[nodiscard]] Status run_print_mode(RunObjects run, std::string prompt, bool yes);

}  // namespace kavro::cli
