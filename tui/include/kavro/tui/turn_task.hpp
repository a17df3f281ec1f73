// A prompt's turn on a thread of its own, so the full-screen interface keeps drawing and reading
// keys while the model answers.
//
// The task holds shares of the agent, the session (with the mutex that guards it) and the store,
// never the App. It holds the session mutex for the whole turn, after-turn hooks included. A free
// mutex is taken on the caller's thread, inside `spawn`, so the caller sees it taken as soon as
// the turn exists; a busy one is waited for on the turn's thread, and that wait, like every wait
// of the turn, ends at once when the task is aborted.
//
// The handle (kept by the event loop's BackgroundWork) tells whether the task has finished,
// yields its output once, and aborts it (a stop request: the turn unwinds at its next wait, what
// it saved stays saved; a turn aborted before its thread ran records and sends nothing). Dropping
// the handle does not stop the task; it runs to its end with its own shares. Thread safety: a
// handle may be used from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kavro/agent/agent.hpp"
#include "kavro/session/session.hpp"
#include "kavro/session/store.hpp"
#include "kavro/tui/session_mutex.hpp"

namespace kavro::tui {

// How a turn task ended.
struct TurnOutput {
  enum class Kind {
    kSucceeded,
    kFailed,     // the turn returned `error`
    kPanicked,   // an exception escaped the turn; `panic` holds what it said
    kCancelled,  // stopped by abort() before it completed
  };
  Kind kind = Kind::kSucceeded;
  std::optional<agent::AgentError> error;
  std::string panic;
};

class TurnTask {
 public:
  // Starts `agent.run_turn` for `prompt` on a thread of its own. `events` is this turn's own
  // sender: give each turn a fresh channel, so nothing a stopped turn still sends reaches the
  // next. `on_finish`, when given, is called on the turn's thread once is_finished is true.
  // `on_session_held`, when given, is called on the turn's thread once it has taken a session
  // mutex it had to wait for (one that was free was taken inside this call).
  [[nodiscard]] static std::shared_ptr<TurnTask> spawn(
      std::string prompt, std::shared_ptr<const agent::Agent> agent,
      std::shared_ptr<SessionMutex> session_mutex, std::shared_ptr<session::Session> session,
      std::shared_ptr<const session::SessionStore> store,
      std::optional<agent::EventSender> events = std::nullopt, std::function<void()> on_finish = {},
      std::function<void()> on_session_held = {});

  // A number that tells this task apart from the process's other tasks.
  [[nodiscard]] std::uint64_t id() const;
  [[nodiscard]] bool is_finished() const;
  // The output once the task has finished; nothing before that or after it was taken.
  [[nodiscard]] std::optional<TurnOutput> take_output();
  // Asks the turn to stop; returns at once.
  void abort();
  // Waits at most `limit` for the task to finish (for the end of the process, where a turn
  // still running is stopped and waited for before what it uses goes away).
  [[nodiscard]] bool wait_for(std::chrono::milliseconds limit) const;

  struct State;
  explicit TurnTask(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kavro::tui
