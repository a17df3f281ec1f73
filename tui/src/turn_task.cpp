// The turn task's thread and the shared state its handle reads.
#include "kavro/tui/turn_task.hpp"

#include <condition_variable>
#include <exception>
#include <stop_token>
#include <thread>

namespace kavro::tui {

struct TurnTask::State {
  std::stop_source stop;
  mutable std::mutex mutex;
  mutable std::condition_variable done;
  bool finished = false;
  std::optional<TurnOutput> output;
};

namespace {

// The session mutex is a plain mutex shared with the interface, so the wait for it is a
// try-lock repeated until it succeeds or the stop comes; the stop wakes the wait at once.
bool lock_unless_stopped(std::unique_lock<std::mutex>& lock, std::stop_token stop) {
  std::mutex pause_mutex;
  std::condition_variable_any pause;
  while (!lock.try_lock()) {
    if (stop.stop_requested()) return false;
    std::unique_lock pause_lock(pause_mutex);
    pause.wait_for(pause_lock, stop, std::chrono::milliseconds(10), [] { return false; });
  }
  return true;
}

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
                                          std::optional<agent::EventSender> events) {
  auto state = std::make_shared<State>();
  std::thread([state, prompt = std::move(prompt), agent = std::move(agent),
               session_mutex = std::move(session_mutex), session = std::move(session),
               store = std::move(store), events = std::move(events)]() mutable {
    TurnOutput output;
    try {
      output = run_turn_task(prompt, *agent, *session_mutex, *session, *store,
                             state->stop.get_token(), std::move(events));
    } catch (const std::exception& e) {
      output = {TurnOutput::Kind::kPanicked, {}, e.what()};
    } catch (...) {
      output = {TurnOutput::Kind::kPanicked, {}, "unknown exception"};
    }
    // The shares go before the task reports its end, so whoever waited for the end may destroy
    // what the turn used.
    agent.reset();
    session.reset();
    session_mutex.reset();
    store.reset();
    std::lock_guard lock(state->mutex);
    state->output = std::move(output);
    state->finished = true;
    state->done.notify_all();
  }).detach();
  return std::make_shared<TurnTask>(std::move(state));
}

bool TurnTask::is_finished() const {
  std::lock_guard lock(state_->mutex);
  return state_->finished;
}

std::optional<TurnOutput> TurnTask::take_output() {
  std::lock_guard lock(state_->mutex);
  if (!state_->finished) return std::nullopt;
  return std::exchange(state_->output, std::nullopt);
}

void TurnTask::abort() { state_->stop.request_stop(); }

bool TurnTask::wait_for(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->done.wait_for(lock, limit, [&] { return state_->finished; });
}

}  // namespace kavro::tui
