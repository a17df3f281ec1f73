// The full-screen interface's background work: turn, slash-command and clipboard-copy threads,
// and where their ends are collected.
#include "kavro/tui/background_work.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <stop_token>

#include "background_task.hpp"
#include "kavro/support/utf8.hpp"

namespace kavro::tui {

namespace {

// Runs `work`; an exception that escapes it becomes the result's `panic`, so the loop shows it
// instead of the thread ending the process.
template <typename F>
void record_panic(SlashResult& result, F&& work) {
  try {
    std::forward<F>(work)();
  } catch (const std::exception& e) {
    result.panic = e.what();
  } catch (...) {
    result.panic = std::string();
  }
}

// Set by tests only (see set_command_hook_for_testing); each command takes a copy as it starts.
std::mutex command_hook_mutex;
std::function<void(CommandPoint)> command_hook;

std::function<void(CommandPoint)> current_command_hook() {
  const std::lock_guard lock(command_hook_mutex);
  return command_hook;
}

}  // namespace

void set_command_hook_for_testing(std::function<void(CommandPoint)> hook) {
  const std::lock_guard lock(command_hook_mutex);
  command_hook = std::move(hook);
}

bool SlashResult::cancelled() const {
  if (outcome && !*outcome && outcome->error().is_cancelled()) return true;
  return copied && !*copied && copied->error().is_cancelled();
}

// A slash command on its own thread, with the session held for the whole command; a copy on its
// own thread.
class SlashTask {
 public:
  // Whether the command has begun: its thread holds the session and saw no stop. The thread
  // sets it and the loop's stop reads it under one mutex, so a stop either reaches the command
  // before it begins, which then changes nothing, or finds it begun.
  struct Start {
    std::mutex mutex;
    bool begun = false;
  };

  static std::shared_ptr<SlashTask> spawn(SlashCommand command, const AppContext& ctx,
                                          TokenTotals totals,
                                          std::optional<llm::TokenUsage> last_usage,
                                          std::function<void()> on_finish) {
    auto slash = std::make_shared<SlashTask>();
    slash->task = BackgroundTask<SlashResult>::spawn(
        [command = std::move(command), session = ctx.session, store = ctx.store,
         model = ctx.model_lock, agent = ctx.agent, totals, last_usage, start = slash->start,
         hook = current_command_hook()](std::stop_token stop) -> SlashResult {
          SlashResult result{.outcome = std::nullopt,
                             .totals = totals,
                             .last_usage = last_usage,
                             .panic = {},
                             .copied = {}};
          record_panic(result, [&] {
            if (!session->mutex.lock_unless_stopped(stop)) {
              result.outcome = std::unexpected(SlashError::cancelled());
              return;
            }
            const std::unique_lock lock(session->mutex, std::adopt_lock);
            if (hook) hook(CommandPoint::kHoldsSession);
            {
              const std::lock_guard begin(start->mutex);
              if (stop.stop_requested()) {
                result.outcome = std::unexpected(SlashError::cancelled());
                return;
              }
              start->begun = true;
            }
            if (hook) hook(CommandPoint::kBegun);
            result.outcome = execute_slash_command(command, SlashContext{
                                                                .session = session->session,
                                                                .store = *store,
                                                                .model_lock = *model,
                                                                .agent = *agent,
                                                                .token_totals = result.totals,
                                                                .last_usage = result.last_usage,
                                                                .stop = stop,
                                                            });
          });
          return result;
        },
        std::move(on_finish));
    return slash;
  }

  // Asks the work to stop; true when it had begun (a copy never counts as begun).
  bool stop() {
    const std::lock_guard lock(start->mutex);
    task->request_stop();
    return start->begun;
  }

  std::shared_ptr<BackgroundTask<SlashResult>> task;
  std::shared_ptr<Start> start = std::make_shared<Start>();
  bool shown_running = false;
};

BackgroundWork::BackgroundWork(std::function<void()> wake) : wake_(std::move(wake)) {}

void BackgroundWork::start_turn(AppContext& ctx, std::string prompt) {
  auto [sender, receiver] = support::make_channel<agent::AgentEvent>();
  receiver.on_send(wake_);
  ctx.events = std::move(receiver);
  // Aliasing shares: the task holds the SharedSession alive through both.
  std::shared_ptr<SessionMutex> session_mutex(ctx.session, &ctx.session->mutex);
  std::shared_ptr<session::Session> session(ctx.session, &ctx.session->session);
  if (turn_) finishing_turns_.push_back(std::move(turn_));
  // A session that was busy (the previous turn's after-turn hooks, a command that unwinds) is
  // taken later, on the turn's thread: the loop is woken then to draw it as taken.
  turn_ = TurnTask::spawn(std::move(prompt), ctx.agent, std::move(session_mutex),
                          std::move(session), ctx.store, std::move(sender), wake_, wake_);
}

void BackgroundWork::turn_reported_done() {
  if (turn_) finishing_turns_.push_back(std::exchange(turn_, nullptr));
}

void BackgroundWork::turn_reported_error() {
  if (turn_) quiet_turns_.push_back(std::exchange(turn_, nullptr));
}

bool BackgroundWork::stop_turn() {
  if (!turn_) return false;
  turn_->abort();
  quiet_turns_.push_back(std::exchange(turn_, nullptr));
  return true;
}

void BackgroundWork::start_command(SlashCommand command, const AppContext& ctx, TokenTotals totals,
                                   std::optional<llm::TokenUsage> last_usage) {
  command_ = SlashTask::spawn(std::move(command), ctx, totals, std::move(last_usage), wake_);
}

void BackgroundWork::start_copy(std::string text, clipboard::ClipboardWriter write) {
  auto copy = std::make_shared<SlashTask>();
  copy->task = BackgroundTask<SlashResult>::spawn(
      [text = std::move(text), write = std::move(write)](std::stop_token stop) {
        SlashResult result;
        record_panic(result, [&] {
          if (auto written = write(text, stop); written) {
            result.copied = support::char_count(text);
          } else {
            result.copied = std::unexpected(std::move(written.error()));
          }
        });
        return result;
      },
      wake_);
  command_ = std::move(copy);
}

void BackgroundWork::wait_briefly_for_command(std::chrono::milliseconds limit) {
  if (command_ && !command_->task->wait_for(limit)) command_->shown_running = true;
}

std::optional<CommandEnded> BackgroundWork::take_command() {
  if (!command_) return std::nullopt;
  const auto slash = std::exchange(command_, nullptr);
  auto result = slash->task->take_output();
  if (!result) return std::nullopt;
  return CommandEnded{slash->task->id(), std::move(*result), slash->shown_running};
}

BackgroundWork::CommandStop BackgroundWork::stop_command() {
  if (!command_) return CommandStop::kNone;
  if (command_->stop()) return CommandStop::kRunsOn;
  stopped_commands_.push_back(std::exchange(command_, nullptr));
  return CommandStop::kStopped;
}

bool BackgroundWork::running() const {
  return turn_ != nullptr || (command_ != nullptr && command_->shown_running);
}

std::vector<WorkEnd> BackgroundWork::collect() {
  std::vector<WorkEnd> ends;
  if (turn_ && turn_->is_finished()) {
    const auto task = std::exchange(turn_, nullptr);
    ends.emplace_back(TurnEnded{task->id(), task->take_output().value_or(TurnOutput{})});
  }
  std::erase_if(finishing_turns_, [&](const std::shared_ptr<TurnTask>& task) {
    if (!task->is_finished()) return false;
    ends.emplace_back(AfterTurnEnded{task->id(), task->take_output().value_or(TurnOutput{})});
    return true;
  });
  std::erase_if(stopped_commands_, [&](const std::shared_ptr<SlashTask>& slash) {
    if (!slash->task->is_finished()) return false;
    // A copy that had taken the clipboard when the stop came, or that failed all the same,
    // says so; one the stop kept off the clipboard leaves no trace.
    if (auto result = slash->task->take_output(); result && !result->cancelled()) {
      ends.emplace_back(CommandEnded{slash->task->id(), std::move(*result), slash->shown_running});
    }
    return true;
  });
  if (command_ && command_->task->is_finished()) {
    if (auto ended = take_command()) ends.emplace_back(std::move(*ended));
  }
  std::erase_if(quiet_turns_, [](const auto& task) { return task->is_finished(); });
  return ends;
}

bool BackgroundWork::stop_and_join(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::max(
        deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{}));
  };
  std::vector<std::shared_ptr<TurnTask>> turns = std::exchange(finishing_turns_, {});
  turns.insert(turns.end(), quiet_turns_.begin(), quiet_turns_.end());
  quiet_turns_.clear();
  if (turn_) turns.push_back(std::exchange(turn_, nullptr));
  std::vector<std::shared_ptr<SlashTask>> commands = std::exchange(stopped_commands_, {});
  if (command_) commands.push_back(std::exchange(command_, nullptr));
  for (const auto& turn : turns) turn->abort();
  for (const auto& command : commands) command->task->request_stop();
  bool all = true;
  for (const auto& turn : turns) all = turn->wait_for(left()) && all;
  for (const auto& command : commands) all = command->task->wait_for(left()) && all;
  return all;
}

}  // namespace kavro::tui
