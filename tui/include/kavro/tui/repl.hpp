// The line interface: "\n> ", one line from standard input, then either a slash command or one
// agent turn run to its end, after which the turn's text, tool lines and token line follow.
// It owns its session and store directly and runs everything on the calling thread.
//
// Standard input is one buffered reader (std::cin) shared by the prompt and the terminal
// approval question, so an answer piped in right after a prompt line is never lost between
// the two. Nothing of a turn is written while it runs: a failed turn's error line comes first,
// then its text, tool lines and token line, all after the turn has ended. Only the approval
// questions (on the error stream) appear during a turn.
#pragma once

#include <cstdio>
#include <expected>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "kavro/agent/agent.hpp"
#include "kavro/llm/chat.hpp"
#include "kavro/support/error_chain.hpp"
#include "kavro/tui/mode_inputs.hpp"
#include "kavro/tui/slash_executor.hpp"

namespace kavro::tui {

using ReplStatus = std::expected<void, support::Error>;

// Runs until end of input, "/exit" or "/quit" (success). Errors: a failed read (input that is
// not UTF-8: "stream did not contain valid UTF-8"), a failed write to standard output
// ("failed printing to stdout: ..."), or a slash command that failed (the store's or the
// agent's error text, with its causes), which ends the interface there. A failed turn is shown
// as an error line and the interface goes on. The agent asks on the terminal for the tools
// that need a person, unless `run.make_agent` was made to approve every call.
[[nodiscard]] ReplStatus run_repl(ModeInputs run);

// The same on the given streams; approval questions go to `err`. The answer is escaped when
// `out` is a terminal (support::escapes_answer). For tests.
[[nodiscard]] ReplStatus run_repl(ModeInputs run, std::istream& in, std::FILE* out,
                                  std::ostream& err);

// Writes one event to `out` (no flush) and keeps the token counters: the totals saturate, a
// finished turn with usage becomes the last usage and prints the token line. Tool names,
// arguments and output and error texts are written with control characters escaped (line
// feeds and tabs pass), so a model cannot drive the terminal; so is the answer text when
// `escape_answer` is set (`out` is a terminal), else it is written byte for byte for whatever
// reads it.
[[nodiscard]] ReplStatus write_agent_event(std::FILE* out, const agent::AgentEvent& event,
                                           TokenTotals& totals,
                                           std::optional<llm::TokenUsage>& last_usage,
                                           bool escape_answer);

}  // namespace kavro::tui
