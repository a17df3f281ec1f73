// Carrying out slash commands: one implementation for the line interface and the full-screen
// interface. The handlers, and the command table that names them, live in slash_executor.cpp.
// The executor changes what the interface lends it (the session, the stored copy of
// the session, the model and provider cells, the interface language, the token counters) and
// answers with a text in the current interface language; it never writes to the terminal.
//
// Threads: runs between turns, on the line interface's own thread, and in the full-screen
// interface on a thread of its own, so the screen keeps drawing meanwhile. The caller holds the
// session exclusively for the whole call; "/compact" waits for the model (cancelled through
// `stop`). Store, skill-file and provider work run to completion inside the call.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "kavro/agent/agent.hpp"
#include "kavro/llm/chat.hpp"
#include "kavro/session/session.hpp"
#include "kavro/session/session_error.hpp"
#include "kavro/session/store.hpp"
#include "kavro/tui/slash_command.hpp"

namespace kavro::tui {

// The interface's running totals of the session's token usage.
struct TokenTotals {
  std::uint32_t input = 0;
  std::uint32_t output = 0;
  friend bool operator==(const TokenTotals&, const TokenTotals&) = default;
};

// The handles an interface lends to one call of execute_slash_command.
struct SlashContext {
  session::Session& session;
  const session::SessionStore& store;
  agent::ModelCell& model_lock;
  const agent::Agent& agent;
  TokenTotals& token_totals;
  std::optional<llm::TokenUsage>& last_usage;
  // Cancels the model call of /compact.
  std::stop_token stop = {};
};

struct SlashOutcome {
  enum class Kind {
    kContinue,  // nothing to show
    kExit,      // leave the interface
    kMessage,   // show `text` (it may hold line feeds)
  };
  Kind kind = Kind::kContinue;
  std::string text;
  friend bool operator==(const SlashOutcome&, const SlashOutcome&) = default;
};

// A failed command: the store's or the agent's own error, with no context of its own, so its
// text is that error's text ("session not found: x", "LLM error: ..."). A command that a stop
// kept from changing anything ends with cancelled(), the agent's cancelled outcome.
class SlashError {
 public:
  explicit SlashError(session::SessionError error) : error_(std::move(error)) {}
  explicit SlashError(agent::AgentError error) : error_(std::move(error)) {}

  [[nodiscard]] static SlashError cancelled() { return SlashError(agent::AgentError::cancelled()); }
  [[nodiscard]] bool is_cancelled() const noexcept {
    const auto* agent_error = std::get_if<agent::AgentError>(&error_);
    return agent_error && agent_error->is_cancelled();
  }

  [[nodiscard]] std::string message() const;
  [[nodiscard]] std::vector<std::string> causes() const;
  [[nodiscard]] const std::variant<session::SessionError, agent::AgentError>& error() const {
    return error_;
  }

 private:
  std::variant<session::SessionError, agent::AgentError> error_;
};

// The title and the fifteen command lines of /help (one per row of the command table, in table
// order), joined with "\n", in the current language.
[[nodiscard]] std::string slash_help_text();

// Carries out one command by its row's handler; an unknown command answers its name and the help.
// `command` must not be kNotACommand (a prompt starts a turn instead; it answers kContinue).
// On failure the effects completed before the failing step stay (a cleared session stays
// cleared in memory, a new session stays current) and the counters are left as they were.
// "/compact" that gets no summary from the model fails with the model's error and changes
// nothing.
[[nodiscard]] std::expected<SlashOutcome, SlashError> execute_slash_command(
    const SlashCommand& command, SlashContext context);

}  // namespace kavro::tui
