// The full-screen interface as a mode of the run: builds what the event loop shares with its
// turns (approval gate, approver, agent, the session behind its mutex), switches the terminal
// into full-screen mode, runs the loop, and switches the terminal back.
//
// Threads: everything here runs on the calling (main) thread; turns and slash commands run on
// threads of their own. A turn still running when the loop ends is stopped and waited for (a
// few seconds at most) after the terminal is restored, before the objects it uses go away.
#pragma once

#include <expected>

#include "kavro/support/error_chain.hpp"
#include "kavro/tui/mode_inputs.hpp"

namespace kavro::tui {

// Success when the person quits or a slash command asks to leave. Errors: standard input or
// output is not a terminal (nothing is drawn then), a step of the terminal's set-up failed,
// the loop failed (drawing, terminal input, a failing slash command), or restoring raw mode or
// leaving the alternate screen failed; the terminal is restored before any error comes back.
// The agent asks through the approval popup unless `run.make_agent` was made to approve every
// call.
[[nodiscard]] std::expected<void, support::Error> run_tui(ModeInputs run);

}  // namespace kavro::tui
