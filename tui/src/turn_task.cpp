// The turn task's thread and the shared state its handle reads.
#include "kavro/tui/turn_task.hpp"

#include <exception>
#include <stop_token>

#include "background_task.hpp"

namespace kavro::tui {

struct TurnTask::State {
  std::shared_ptr<BackgroundTask<TurnOutput>> task;
};

namespace {

// `held` owns the session mutex when the caller could take it; otherwise it is waited for here.
// A turn stopped before its thread ran ends cancelled either way without a trace: the wait
// refuses the session once stopped, and the agent begins no turn that was stopped already.
TurnOutput run_turn_task(const std::string& prompt, const agent::Agent& agent,
                         std::unique_lock<SessionMutex> held, session::Session& session,
                         const session::SessionStore& store, std::stop_token stop,
                         std::optional<agent::EventSender> events,
                         const std::function<void()>& on_session_held) {
  std::unique_lock lock = std::move(held);
  if (!lock.owns_lock()) {
    if (!lock.mutex()->lock_unless_stopped(stop)) return {TurnOutput::Kind::kCancelled, {}, {}};
    lock = std::unique_lock(*lock.mutex(), std::adopt_lock);
    if (on_session_held) on_session_held();
  }
  auto result = agent.run_turn(session, store, prompt, stop, std::move(events));
  lock.unlock();
  if (result) return {};
  if (result.error().is_cancelled()) return {TurnOutput::Kind::kCancelled, {}, {}};
  return {TurnOutput::Kind::kFailed, std::move(result.error()), {}};
}

}  // namespace

std::shared_ptr<TurnTask> TurnTask::spawn(
    std::string prompt, std::shared_ptr<const agent::Agent> agent,
    std::shared_ptr<SessionMutex> session_mutex, std::shared_ptr<session::Session> session,
    std::shared_ptr<const session::SessionStore> store, std::optional<agent::EventSender> events,
    std::function<void()> on_finish, std::function<void()> on_session_held) {
  std::unique_lock held(*session_mutex, std::try_to_lock);
  auto task = BackgroundTask<TurnOutput>::spawn(
      [prompt = std::move(prompt), agent = std::move(agent),
       session_mutex = std::move(session_mutex), held = std::move(held),
       session = std::move(session), store = std::move(store), events = std::move(events),
       on_session_held = std::move(on_session_held)](std::stop_token stop) mutable -> TurnOutput {
        try {
          return run_turn_task(prompt, *agent, std::move(held), *session, *store, stop,
                               std::move(events), on_session_held);
        } catch (const std::exception& e) {
          return TurnOutput{TurnOutput::Kind::kPanicked, {}, e.what()};
        } catch (...) {
          return TurnOutput{TurnOutput::Kind::kPanicked, {}, {}};
        }
      },
      std::move(on_finish));
  return std::make_shared<TurnTask>(std::make_shared<State>(State{std::move(task)}));
}

std::uint64_t TurnTask::id() const { return state_->task->id(); }
bool TurnTask::is_finished() const { return state_->task->is_finished(); }
std::optional<TurnOutput> TurnTask::take_output() { return state_->task->take_output(); }
void TurnTask::abort() { state_->task->request_stop(); }
bool TurnTask::wait_for(std::chrono::milliseconds limit) const {
  return state_->task->wait_for(limit);
}

}  // namespace kavro::tui
