// The line interface. Turns run on this thread; the events they send are written when the turn
// has ended, and earlier where the terminal is about to show something else: before an approval
// question and before a hook, both of which write to the same terminal.
#include "kavro/tui/repl.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <iostream>
#include <mutex>
#include <stop_token>

#include "kavro/config/hooks.hpp"
#include "kavro/support/io_error.hpp"
#include "kavro/support/json.hpp"
#include "kavro/support/overloaded.hpp"
#include "kavro/support/saturating.hpp"
#include "kavro/support/scope_exit.hpp"
#include "kavro/support/terminal_text.hpp"
#include "kavro/support/utf8.hpp"
#include "kavro/texts/ui_text.hpp"
#include "kavro/tools/approval.hpp"
#include "kavro/tui/slash_command.hpp"

namespace kavro::tui {
namespace {

ReplStatus write_failed() {
  return std::unexpected(
      support::Error(fmt::format("failed printing to stdout: {}", support::os_error_text(errno))));
}

ReplStatus write_text(std::FILE* out, std::string_view text) {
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
  return support::escape_control_chars(
             texts::ui_text_args("tui_error_prefix", {{"message", message}})) +
         "\n";
}

// The receiving end of the agent's events with the counters they keep. Used by the prompt loop
// and, while a turn runs on the same thread, by the approver and the hook runner; the mutex
// only guards against a tool that asks from another thread.
class EventWriter {
 public:
  EventWriter(agent::EventReceiver receiver, std::FILE* out)
      : receiver_(std::move(receiver)), out_(out) {}

  // Writes every waiting event, in the order sent, without waiting for more.
  ReplStatus write_waiting() {
    std::lock_guard lock(mutex_);
    while (auto event = receiver_.try_recv()) {
      if (auto written = write_agent_event(out_, *event, totals, last_usage); !written) {
        return written;
      }
    }
    return {};
  }

  // During a turn: brings the terminal up to date. A failed write stops the turn (nobody would
  // see the rest) and is kept for the prompt loop to return.
  void catch_up() {
    auto written = write_waiting();
    if (written) written = flush(out_);
    if (written) return;
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = std::move(written.error());
    turn_stop_.request_stop();
  }

  std::stop_token start_turn() {
    std::lock_guard lock(mutex_);
    turn_stop_ = std::stop_source();
    return turn_stop_.get_token();
  }

  std::optional<support::Error> take_failure() {
    std::lock_guard lock(mutex_);
    return std::exchange(failure_, std::nullopt);
  }

  TokenTotals totals;
  std::optional<llm::TokenUsage> last_usage;

 private:
  std::mutex mutex_;
  agent::EventReceiver receiver_;
  std::FILE* out_;
  std::stop_source turn_stop_;
  std::optional<support::Error> failure_;
};

// Asks like the wrapped approver, after the events that led to the question are on screen.
class CatchUpApprover final : public tools::Approver {
 public:
  CatchUpApprover(std::shared_ptr<tools::Approver> inner, std::shared_ptr<EventWriter> writer)
      : inner_(std::move(inner)), writer_(std::move(writer)) {}

  bool approve(std::string tool_name, nlohmann::json arguments, std::stop_token stop) override {
    if (tools::is_guarded_tool(tool_name)) writer_->catch_up();
    return inner_->approve(std::move(tool_name), std::move(arguments), std::move(stop));
  }

 private:
  std::shared_ptr<tools::Approver> inner_;
  std::shared_ptr<EventWriter> writer_;
};

}  // namespace

ReplStatus write_agent_event(std::FILE* out, const agent::AgentEvent& event, TokenTotals& totals,
                             std::optional<llm::TokenUsage>& last_usage) {
  using agent::AgentEvent;
  using support::escape_control_chars;
  return std::visit(
      support::Overloaded{
          [&](const AgentEvent::TextDelta& e) { return write_text(out, e.text); },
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

ReplStatus run_repl(ReplObjects run, bool yes) {
  return run_repl(std::move(run), yes, std::cin, stdout, std::cerr);
}

ReplStatus run_repl(ReplObjects run, bool yes, std::istream& in, std::FILE* out,
                    std::ostream& err) {
  auto [sender, receiver] = support::make_channel<agent::AgentEvent>();
  auto writer = std::make_shared<EventWriter>(std::move(receiver), out);

  std::shared_ptr<tools::Approver> approver;
  if (yes) {
    approver = tools::approver_for(tools::ApproverKind::kAuto);
  } else {
    // The same stream as the prompt: one reader, so no answer is buffered away from the other.
    approver =
        std::make_shared<CatchUpApprover>(std::make_shared<tools::PolicyApprover>(in, err), writer);
  }
  tools::ToolContext context{run.config->cwd, run.config, std::move(approver)};
  agent::ProviderNameCell provider_name(run.provider_name);
  const auto agent = agent::Agent::create(run.config, run.model, run.provider, provider_name.get(),
                                          std::move(context), run.mcp);

  config::set_before_hook([writer] { writer->catch_up(); });
  const support::ScopeExit no_more_hook_catch_up([] { config::set_before_hook({}); });

  session::Session& session = run.session;
  while (true) {
    if (auto written = writer->write_waiting(); !written) return written;
    if (auto written = write_text(out, "\n> "); !written) return written;
    if (auto flushed = flush(out); !flushed) return flushed;

    std::string line;
    errno = 0;
    if (!std::getline(in, line)) {
      if (in.bad()) {
        return std::unexpected(support::Error(support::os_error_text(errno == 0 ? EIO : errno)));
      }
      return {};
    }
    if (!support::is_valid_utf8(line)) {
      return std::unexpected(support::Error("stream did not contain valid UTF-8"));
    }

    const SlashCommand command = parse_slash_command(line);
    if (command.kind == SlashCommand::Kind::kNotACommand) {
      if (command.text.empty()) continue;
      auto turn = agent->run_turn(session, *run.store, command.text, writer->start_turn(), sender);
      if (auto failure = writer->take_failure()) return std::unexpected(std::move(*failure));
      // The turn's own events first, then why it stopped.
      if (auto written = writer->write_waiting(); !written) return written;
      if (!turn) {
        if (auto written = write_text(out, error_line(turn.error().message())); !written) {
          return written;
        }
      }
      continue;
    }

    auto outcome = execute_slash_command(command, SlashContext{
                                                      .session = session,
                                                      .store = *run.store,
                                                      .model_lock = *run.model,
                                                      .provider_name_lock = provider_name,
                                                      .agent = *agent,
                                                      .token_totals = writer->totals,
                                                      .last_usage = writer->last_usage,
                                                  });
    // A failed command is shown, not fatal: a typo in an id must not end a working session.
    std::string text;
    if (!outcome) {
      text = error_line(outcome.error().message());
    } else if (outcome->kind == SlashOutcome::Kind::kExit) {
      return {};
    } else if (outcome->kind == SlashOutcome::Kind::kMessage) {
      text = support::escape_control_chars(outcome->text) + "\n";
    }
    if (auto written = write_text(out, text); !written) return written;
  }
}

}  // namespace kavro::tui
