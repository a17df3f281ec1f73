// The turn task's thread and the shared state its handle reads.
#include "kavro/tui/turn_task.hpp"

#include <exception>
#include <stop_token>

#include "background_task.hpp"
#include "session_lock.hpp"

namespace kavro::tui {

struct TurnTask::State {
  std::shared_ptr<BackgroundTask<TurnOutput>> task;
};

namespace {

TurnOutput run_turn_task(const std::string& prompt, const agent::Agent& agent,
                         std::mutex& session_mutex, session::Session& session,
                         const session::SessionStore& store, std::stop_token stop,
                         std::optional<agent::EventSender> events) {
  std::unique_lock lock(session_mutex, std::defer_lock);
  if (!lock_unless_stopped(lock, stop)) return {TurnOutput::Kind::kCancelled, {}, {}};
  auto result = agent.run_turn(session, store, prompt, stop, std::move(events));
  lock.unlock();
  if (result) return {};
  if (result.error().is_cancelled()) return {TurnOutput::Kind::kCancelled, {}, {}};
  return {TurnOutput::Kind::kFailed, std::move(result.error()), {}};
}

}  // namespace

std::shared_ptr<TurnTask> TurnTask::spawn(std::string prompt,
                                          std::shared_ptr<const agent::Agent> agent,
                                          std::shared_ptr<std::mutex> session_mutex,
                                          std::shared_ptr<session::Session> session,
                                          std::shared_ptr<const session::SessionStore> store,
                                          std::optional<agent::EventSender> events,
                                          std::function<void()> on_finish) {
  auto task = BackgroundTask<TurnOutput>::spawn(
      [prompt = std::move(prompt), agent = std::move(agent),
       session_mutex = std::move(session_mutex), session = std::move(session),
       store = std::move(store),
       events = std::move(events)](std::stop_token stop) mutable -> TurnOutput {
        try {
          return run_turn_task(prompt, *agent, *session_mutex, *session, *store, stop,
                               std::move(events));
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
