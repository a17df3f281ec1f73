// The line interface. Turns run on this thread and write nothing while they run: what a turn
// reported is written once it has ended, so only the approver's questions (on standard error)
// appear during a turn.
#include "kavro/tui/repl.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <iostream>

#include "kavro/support/io_error.hpp"
#include "kavro/support/json.hpp"
#include "kavro/support/overloaded.hpp"
#include "kavro/support/saturating.hpp"
#include "kavro/support/terminal_text.hpp"
#include "kavro/support/utf8.hpp"
#include "kavro/texts/ui_text.hpp"
#include "kavro/tools/approval.hpp"
#include "kavro/tui/slash_command.hpp"

namespace kavro::tui {
namespace {

// The message takes its cause from errno, so each caller sets errno to 0 before the call that can
// fail.
ReplStatus write_failed() {
  return std::unexpected(
      support::Error(fmt::format("failed printing to stdout: {}", support::os_error_text(errno))));
}

ReplStatus write_text(std::FILE* out, std::string_view text) {
  // Clearing errno first keeps a value left by an earlier call out of the message. A short write
  // or a set error flag both count as failure, and clearerr resets the flag so the next write is
  // not failed by this one.
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::ferror(out)) {
    std::clearerr(out);
    return write_failed();
  }
  return {};
}

ReplStatus flush(std::FILE* out) {
  errno = 0;
  if (std::fflush(out) != 0) {
    std::clearerr(out);
    return write_failed();
  }
  return {};
}

std::string error_line(std::string_view message) {
  // The prefixed message is escaped as a whole, so control characters in an error text are escaped
  // before they are written, and the line always ends with a newline.
  return support::escape_control_chars(
             texts::ui_text_args("tui_error_prefix", {{"message", message}})) +
         "\n";
}

// Writes every waiting event, in the order sent, without waiting for more.
ReplStatus write_waiting(agent::EventReceiver& receiver, std::FILE* out, TokenTotals& totals,
                         std::optional<llm::TokenUsage>& last_usage, bool escape_answer) {
  // try_recv gives nothing once the channel is empty, so this never blocks. The first failed write
  // returns at once, and the events after it stay in the channel.
  while (auto event = receiver.try_recv()) {
    if (auto written = write_agent_event(out, *event, totals, last_usage, escape_answer);
        !written) {
      return written;
    }
  }
  return {};
}

}  // namespace

ReplStatus write_agent_event(std::FILE* out, const agent::AgentEvent& event, TokenTotals& totals,
                             std::optional<llm::TokenUsage>& last_usage, bool escape_answer) {
  using agent::AgentEvent;
  using support::escape_control_chars;
  // Text deltas are escaped only when `escape_answer` is set, while tool names, arguments and
  // outputs are always escaped.
  return std::visit(
      support::Overloaded{
          [&](const AgentEvent::TextDelta& e) {
            return write_text(out, escape_answer ? escape_control_chars(e.text) : e.text);
          },
          [&](const AgentEvent::ToolCall& e) {
            return write_text(out,
                              fmt::format("\n[tool:{}] {}\n", escape_control_chars(e.name),
                                          escape_control_chars(support::json_dump(e.arguments))));
          },
          [&](const AgentEvent::ToolResult& e) {
            return write_text(out, fmt::format("[tool:{}]\n{}\n", escape_control_chars(e.name),
                                               escape_control_chars(e.output)));
          },
          [&](const AgentEvent::TurnDone& e) {
            // A turn without usage only ends the line. With usage, the totals grow by saturating
            // adds, so a sum stops at its maximum instead of wrapping, and last_usage becomes this
            // turn's.
            if (!e.usage) return write_text(out, "\n");
            totals.input = support::saturating_add(totals.input, e.usage->input_tokens);
            totals.output = support::saturating_add(totals.output, e.usage->output_tokens);
            last_usage = e.usage;
            const std::string input = std::to_string(e.usage->input_tokens);
            const std::string output = std::to_string(e.usage->output_tokens);
            return write_text(
                out,
                fmt::format("\n{}\n", texts::ui_text_args("slash_tokens_turn",
                                                          {{"input", input}, {"output", output}})));
          },
          [&](const AgentEvent::Error& e) { return write_text(out, error_line(e.text)); },
      },
      event.value);
}

ReplStatus run_repl(ModeInputs run) {
  return run_repl(std::move(run), std::cin, stdout, std::cerr);
}

// Each pass writes the events the last turn left, prompts, reads a line and runs it as a turn or a
// slash command. End of input returns success; a read error returns a failure built from errno, or
// from EIO when errno stayed 0.
ReplStatus run_repl(ModeInputs run, std::istream& in, std::FILE* out, std::ostream& err) {
  auto [sender, receiver] = support::make_channel<agent::AgentEvent>();

  // The same stream as the prompt: one reader, so no answer is buffered away from the other.
  const auto agent = run.make_agent(std::make_shared<tools::PolicyApprover>(in, err));
  // Decided once from the output's descriptor and used for every answer text this run writes.
  const bool escape_answer = support::escapes_answer(::fileno(out));

  TokenTotals totals;
  std::optional<llm::TokenUsage> last_usage;
  session::Session& session = run.session;
  while (true) {
    if (auto written = write_waiting(receiver, out, totals, last_usage, escape_answer); !written) {
      return written;
    }
    if (auto written = write_text(out, "\n> "); !written) return written;
    if (auto flushed = flush(out); !flushed) return flushed;

    std::string line;
    errno = 0;
    // getline fails both at end of input and on a read error; only bad() tells the error apart.
    if (!std::getline(in, line)) {
      if (in.bad()) {
        return std::unexpected(support::Error(support::os_error_text(errno == 0 ? EIO : errno)));
      }
      return {};
    }
    // A line that is not valid UTF-8 ends the interface with an error instead of reaching a turn
    // or a command.
    if (!support::is_valid_utf8(line)) {
      return std::unexpected(support::Error("stream did not contain valid UTF-8"));
    }

    const SlashCommand command = parse_slash_command(line);
    if (command.kind == SlashCommand::Kind::kNotACommand) {
      // An empty line starts no turn and just prompts again.
      if (command.text.empty()) continue;
      // The turn's events stay in the channel until it has ended; they follow at the top of
      // the loop, after why the turn stopped.
      auto turn = agent->run_turn(session, *run.store, command.text, {}, sender);
      // A failed turn's error is written first; the events it queued follow at the top of the next
      // pass.
      if (!turn) {
        if (auto written = write_text(out, error_line(turn.error().message())); !written) {
          return written;
        }
      }
      continue;
    }

    // The command gets the same totals and last_usage that event writing updates, so it sees the
    // sums from every turn so far.
    auto outcome = execute_slash_command(command, SlashContext{
                                                      .session = session,
                                                      .store = *run.store,
                                                      .model_lock = *run.model,
                                                      .agent = *agent,
                                                      .token_totals = totals,
                                                      .last_usage = last_usage,
                                                  });
    // A command that failed ends the interface, and with it the run, as in the full-screen
    // interface; the entry point reports it.
    if (!outcome) {
      return std::unexpected(support::Error(outcome.error().message(), outcome.error().causes()));
    }
    // Exit ends with success; only a message outcome writes text, escaped and on its own line.
    if (outcome->kind == SlashOutcome::Kind::kExit) return {};
    if (outcome->kind == SlashOutcome::Kind::kMessage) {
      if (auto written = write_text(out, support::escape_control_chars(outcome->text) + "\n");
          !written) {
        return written;
      }
    }
  }
}

}  // namespace kavro::tui
