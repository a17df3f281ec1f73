// The full-screen event loop: one pass per frame, the key table, submit, and slash commands on
// a thread of their own.
#include "kavro/tui/app_loop.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <mutex>
#include <stop_token>

#include "background_task.hpp"
#include "kavro/support/debug_quote.hpp"
#include "kavro/support/json.hpp"
#include "kavro/support/overloaded.hpp"
#include "kavro/support/saturating.hpp"
#include "kavro/support/scope_exit.hpp"
#include "kavro/support/utf8.hpp"
#include "kavro/texts/ui_text.hpp"
#include "kavro/tui/full_screen.hpp"
#include "kavro/tui/input_edit.hpp"
#include "kavro/tui/slash_executor.hpp"
#include "kavro/tui/turn_task.hpp"
#include "kavro/tui/turn_text.hpp"
#include "session_lock.hpp"

namespace kavro::tui {

using namespace std::chrono_literals;
using term::KeyCode;
using term::KeyEvent;

namespace {

// Without a bell to wake it (no eventfd could be made) the loop looks for work this often.
constexpr auto kPollTimeout = 50ms;
// Nothing due: the wait ends on a key, a ring of the bell or a signal.
constexpr auto kIdleWait = std::chrono::duration_cast<std::chrono::milliseconds>(24h);
constexpr auto kBlinkPeriod = 530ms;
constexpr std::size_t kPreviewLimit = 200;
constexpr std::uint32_t kScrollStep = 3;
// A command that answers within this time (most do) never shows as running.
constexpr auto kQuickCommand = 50ms;

term::Style fg(term::Color color) { return term::Style{}.with_fg(color); }

std::string error_text(std::string_view message) {
  return texts::ui_text_args("tui_error_prefix", {{"message", message}});
}

std::string panic_text(std::uint64_t task, std::string_view message) {
  if (message.empty()) return fmt::format("task {} panicked", task);
  return fmt::format("task {} panicked with message {}", task, support::debug_quote(message));
}

}  // namespace

// A slash command on its own thread, with the session held for the whole command. It works on
// its own copies of the token counters; the loop takes them back when it collects the result.
class SlashTask {
 public:
  struct Result {
    // None: stopped while still waiting for the session, so nothing was done.
    std::optional<std::expected<SlashOutcome, SlashError>> outcome;
    TokenTotals totals;
    std::optional<llm::TokenUsage> last_usage;
    std::optional<std::string> panic;
  };

  static std::shared_ptr<SlashTask> spawn(SlashCommand command, const AppContext& ctx,
                                          TokenTotals totals,
                                          std::optional<llm::TokenUsage> last_usage,
                                          std::function<void()> on_finish) {
    auto slash = std::make_shared<SlashTask>();
    slash->task = BackgroundTask<Result>::spawn(
        [command = std::move(command), session = ctx.session, store = ctx.store,
         model = ctx.model_lock, agent = ctx.agent, totals,
         last_usage](std::stop_token stop) -> Result {
          Result result{
              .outcome = std::nullopt, .totals = totals, .last_usage = last_usage, .panic = {}};
          try {
            std::unique_lock lock(session->mutex, std::defer_lock);
            if (lock_unless_stopped(lock, stop)) {
              result.outcome = execute_slash_command(command, SlashContext{
                                                                  .session = session->session,
                                                                  .store = *store,
                                                                  .model_lock = *model,
                                                                  .agent = *agent,
                                                                  .token_totals = result.totals,
                                                                  .last_usage = result.last_usage,
                                                                  .copy = {},
                                                                  .stop = stop,
                                                              });
            }
          } catch (const std::exception& e) {
            result.panic = e.what();
          } catch (...) {
            result.panic = std::string();
          }
          return result;
        },
        std::move(on_finish));
    return slash;
  }

  std::shared_ptr<BackgroundTask<Result>> task;
  // The loop marked the App running for this command (it did not answer at once).
  bool shown_running = false;
};

AppLoop::AppLoop(App& app, AppContext& ctx, term::Terminal& terminal, term::EventSource& input)
    : app_(app), ctx_(ctx), terminal_(terminal), input_(input) {
  if (!ctx_.wakeup) ctx_.wakeup = std::make_shared<AppWakeup>();
  input_.also_wake_on(ctx_.wakeup->fd());
  ctx_.events.on_change(ring());
  ctx_.gate.on_pending(ring());
}

AppLoop::~AppLoop() {
  ctx_.gate.on_pending({});
  input_.also_wake_on(-1);
}

std::function<void()> AppLoop::ring() const {
  return [wakeup = ctx_.wakeup] { wakeup->ring(); };
}

std::chrono::milliseconds AppLoop::wait_time(std::chrono::steady_clock::time_point now) const {
  if (ctx_.wakeup->fd() < 0) return kPollTimeout;
  // A hidden cursor has no blink to show: only a key, a ring or a resize ends the wait.
  if (!app_.cursor_blinks()) return kIdleWait;
  const auto due = app_.last_blink + kBlinkPeriod;
  if (due <= now) return 0ms;
  return std::chrono::ceil<std::chrono::milliseconds>(due - now);
}

std::expected<void, support::Error> AppLoop::run() {
  AppWakeup::ring_on_resize(ctx_.wakeup.get());
  const support::ScopeExit stop_resize([] { AppWakeup::ring_on_resize(nullptr); });
  while (true) {
    passes_.fetch_add(1, std::memory_order_relaxed);
    if (auto drawn = prepare_and_draw(); !drawn) return drawn;
    if (ending_) return std::move(*ending_);

    // Keys that were already waiting when the approval popup first appeared were typed
    // without seeing it: they are handled, but they cannot answer it.
    if (std::exchange(approval_undrawn_, false)) {
      while (true) {
        auto ready = input_.poll(0ms);
        if (!ready) return std::unexpected(support::Error(ready.error().message()));
        if (!*ready) break;
        auto event = input_.read();
        if (!event) return std::unexpected(support::Error(event.error().message()));
        auto next = handle(*event, /*stale=*/true);
        if (!next) return std::unexpected(std::move(next.error()));
        if (*next == Next::kQuit) return {};
      }
      if (ending_) return std::move(*ending_);
    }

    auto ready = input_.poll(wait_time(std::chrono::steady_clock::now()));
    if (!ready) return std::unexpected(support::Error(ready.error().message()));
    if (!*ready) {
      // Whatever rang is looked at by the next pass; a ring after this clear rings again.
      ctx_.wakeup->clear();
      if (app_.running) std::this_thread::yield();
      continue;
    }
    auto event = input_.read();
    if (!event) return std::unexpected(support::Error(event.error().message()));
    auto next = handle(*event);
    if (!next) return std::unexpected(std::move(next.error()));
    if (*next == Next::kQuit) return {};
    if (ending_) return std::move(*ending_);
  }
}

std::expected<void, support::Error> AppLoop::prepare_and_draw() {
  if (auto collected = collect(); !collected) return collected;
  drain_events();
  pick_up_approval();

  const auto now = std::chrono::steady_clock::now();
  if (now - app_.last_blink >= kBlinkPeriod) {
    app_.cursor_visible = !app_.cursor_visible;
    app_.last_blink = now;
  }

  if (app_.input.find('\n') == std::string::npos) {
    candidates_ = slash_completions(app_.input);
  } else {
    candidates_.clear();
  }
  CommandCandidates shown;
  if (app_.popup_dismissed) {
    app_.command_selected = 0;
  } else {
    shown = candidates_;
    app_.command_selected =
        candidates_.empty() ? 0 : std::min(app_.command_selected, candidates_.size() - 1);
  }
  auto drawn = terminal_.draw([&](term::Frame& frame) { app_.draw(frame, ctx_, shown); });
  FullScreen::set_cursor_hidden(terminal_.cursor_hidden());
  if (!drawn) return std::unexpected(support::Error(drawn.error().message()));
  return {};
}

std::expected<void, support::Error> AppLoop::collect() {
  const auto show_failure = [&](TurnOutput& output, std::uint64_t task, bool sets_idle) {
    if (output.kind == TurnOutput::Kind::kFailed && output.error) {
      app_.transcript.push_back({error_text(output.error->message()), fg(term::Color::kRed)});
    } else if (output.kind == TurnOutput::Kind::kPanicked) {
      app_.transcript.push_back({texts::ui_text_args("tui_agent_task_failed",
                                                     {{"message", panic_text(task, output.panic)}}),
                                 fg(term::Color::kRed)});
    } else {
      return false;
    }
    if (sets_idle) {
      app_.status = Status::error();
      app_.running = false;
    }
    return true;
  };

  if (app_.turn_task && app_.turn_task->is_finished()) {
    const auto task = std::exchange(app_.turn_task, nullptr);
    auto output = task->take_output().value_or(TurnOutput{});
    if (!show_failure(output, task->id(), true) && output.kind == TurnOutput::Kind::kCancelled &&
        app_.running) {
      app_.finish_cancelled_turn();
    }
  }

  // Turns that reported their end and then ran their after-turn hooks: a failing hook is shown;
  // the status changes only while nothing else runs.
  std::erase_if(app_.finishing_turns, [&](const std::shared_ptr<TurnTask>& task) {
    if (!task->is_finished()) return false;
    auto output = task->take_output().value_or(TurnOutput{});
    (void)show_failure(output, task->id(), !app_.running);
    return true;
  });

  if (command_ && command_->task->is_finished()) {
    auto next = finish_command();
    if (!next) {
      ending_ = std::unexpected(std::move(next.error()));
    } else if (*next == Next::kQuit) {
      ending_ = std::expected<void, support::Error>{};
    }
  }
  std::erase_if(stopped_commands_,
                [](const std::shared_ptr<SlashTask>& slash) { return slash->task->is_finished(); });
  return {};
}

void AppLoop::drain_events() {
  using agent::AgentEvent;
  while (auto event = ctx_.events.try_recv()) {
    std::visit(
        support::Overloaded{
            [&](AgentEvent::TextDelta& e) {
              if (!app_.transcript.empty() && app_.transcript.back().is_plain()) {
                app_.transcript.append_to_last(e.text);
              } else {
                app_.transcript.push_back({std::move(e.text), term::Style{}});
              }
            },
            [&](AgentEvent::ToolCall& e) {
              app_.transcript.push_back(
                  {fmt::format("[tool:{}] {}", e.name, support::json_dump(e.arguments)),
                   fg(term::Color::kYellow)});
            },
            [&](AgentEvent::ToolResult& e) {
              const std::string status =
                  texts::ui_text(e.is_error ? texts::UiKey("tui_tool_status_error")
                                            : texts::UiKey("tui_tool_status_ok"));
              app_.transcript.push_back({fmt::format("[tool:{}:{}] {}", e.name, status,
                                                     truncate_preview(e.output, kPreviewLimit)),
                                         fg(term::Color::kDarkGray)});
            },
            [&](AgentEvent::TurnDone& e) {
              if (e.usage) {
                app_.total_input_tokens =
                    support::saturating_add(app_.total_input_tokens, e.usage->input_tokens);
                app_.total_output_tokens =
                    support::saturating_add(app_.total_output_tokens, e.usage->output_tokens);
                app_.last_usage = e.usage;
              }
              // A late end of a cancelled turn must not free the keys while a slash command runs.
              if (!command_) {
                app_.status = Status::idle();
                app_.running = false;
              }
              // The turn goes on with its after-turn hooks; their outcome is collected.
              if (app_.turn_task) {
                app_.finishing_turns.push_back(std::exchange(app_.turn_task, nullptr));
              }
            },
            [&](AgentEvent::Error& e) {
              app_.transcript.push_back({error_text(e.text), fg(term::Color::kRed)});
              if (!command_) {
                app_.status = Status::error();
                app_.running = false;
              }
              app_.turn_task.reset();
            },
        },
        event->value);
  }
}

void AppLoop::pick_up_approval() {
  if (app_.pending_approval) return;
  if (auto request = ctx_.gate.peek_pending()) {
    app_.pending_approval =
        PendingApproval{std::move(request->tool_name), std::move(request->arguments)};
    approval_undrawn_ = true;
  }
}

std::expected<AppLoop::Next, support::Error> AppLoop::handle(const term::Event& event, bool stale) {
  if (const auto* key = std::get_if<term::KeyEvent>(&event)) return handle_key(*key, stale);
  const auto& paste = std::get<term::PasteEvent>(event);
  if (!app_.running && !app_.pending_approval && !app_.confirm_quit && !app_.confirm_cancel) {
    app_.paste(paste.text);
  }
  return Next::kContinue;
}

void AppLoop::answer_approval(int answer) {
  // 1 approve, 0 deny, 2 approve always. Whether a turn still waited is not looked at: an
  // answer to a cancelled turn only clears the popup.
  if (answer == 2) {
    ctx_.gate.approve_always();
  } else {
    (void)ctx_.gate.respond(answer == 1);
  }
  app_.pending_approval.reset();
}

void AppLoop::cancel() {
  if (command_) {
    command_->task->request_stop();
    stopped_commands_.push_back(std::exchange(command_, nullptr));
  }
  app_.cancel_turn();
}

std::expected<AppLoop::Next, support::Error> AppLoop::handle_key(const KeyEvent& key, bool stale) {
  const bool is_char = key.code == KeyCode::kChar;
  const auto is = [&](char32_t c) { return is_char && key.ch == c; };
  const bool approval = app_.pending_approval.has_value() && !stale;

  if (is(U'c') && key.ctrl()) {
    if (approval) {
      answer_approval(0);
    } else if (app_.confirm_cancel) {
      cancel();
    } else if (app_.running) {
      app_.confirm_cancel = true;
    } else if (app_.confirm_quit) {
      return Next::kQuit;
    } else {
      app_.confirm_quit = true;
    }
    return Next::kContinue;
  }

  const bool enter = key.code == KeyCode::kEnter;
  const bool esc = key.code == KeyCode::kEsc;
  const bool yes = enter || is(U'y') || is(U'Y');
  const bool no = is(U'n') || is(U'N') || esc;

  if (app_.confirm_cancel) {
    if (yes) cancel();
    if (no) app_.confirm_cancel = false;
    return Next::kContinue;
  }
  if (app_.confirm_quit) {
    if (yes) return Next::kQuit;
    if (no) app_.confirm_quit = false;
    return Next::kContinue;
  }
  if (app_.pending_approval) {
    if (approval) {
      if (is(U'y') || is(U'Y')) answer_approval(1);
      if (is(U'a') || is(U'A')) answer_approval(2);
      if (no) answer_approval(0);
    }
    return Next::kContinue;
  }
  if (app_.running) return Next::kContinue;

  const bool popup = !candidates_.empty() && !app_.popup_dismissed;
  if (popup) {
    switch (key.code) {
      case KeyCode::kUp:
        if (app_.command_selected > 0) --app_.command_selected;
        return Next::kContinue;
      case KeyCode::kDown:
        app_.command_selected = std::min(app_.command_selected + 1, candidates_.size() - 1);
        return Next::kContinue;
      case KeyCode::kTab:
        app_.complete_command(
            *candidates_[std::min(app_.command_selected, candidates_.size() - 1)]);
        return Next::kContinue;
      case KeyCode::kEsc:
        app_.popup_dismissed = true;
        app_.command_selected = 0;
        return Next::kContinue;
      default:
        break;
    }
  }
  return handle_editing_key(key);
}

std::expected<AppLoop::Next, support::Error> AppLoop::handle_editing_key(const KeyEvent& key) {
  const auto take_history = [&](std::optional<std::string> text) {
    if (!text) return;
    app_.input = std::move(*text);
    app_.cursor = app_.input.size();
    app_.popup_dismissed = false;
  };
  switch (key.code) {
    case KeyCode::kEnter:
      if (key.shift() || key.ctrl() || key.alt()) {
        app_.insert_newline();
        return Next::kContinue;
      }
      return submit();
    case KeyCode::kBackspace:
      app_.backspace();
      return Next::kContinue;
    case KeyCode::kDelete:
      app_.delete_char();
      return Next::kContinue;
    case KeyCode::kLeft:
      app_.cursor = prev_char_boundary(app_.input, app_.cursor);
      return Next::kContinue;
    case KeyCode::kRight:
      app_.cursor = next_char_boundary(app_.input, app_.cursor);
      return Next::kContinue;
    case KeyCode::kUp:
      take_history(app_.history_prev(app_.input));
      return Next::kContinue;
    case KeyCode::kDown:
      take_history(app_.history_next());
      return Next::kContinue;
    case KeyCode::kHome:
      app_.scroll = 0;
      app_.follow = false;
      return Next::kContinue;
    case KeyCode::kEnd:
      app_.follow = true;
      return Next::kContinue;
    case KeyCode::kPageUp:
      app_.follow = false;
      app_.scroll = app_.scroll > kScrollStep ? app_.scroll - kScrollStep : 0;
      return Next::kContinue;
    case KeyCode::kPageDown:
      app_.follow = false;
      // Drawing clamps the offset to the content; the sum only must not wrap to the top.
      app_.scroll = support::saturating_add(app_.scroll, kScrollStep);
      return Next::kContinue;
    case KeyCode::kEsc:
      if (!app_.input.empty()) {
        app_.input.clear();
        app_.cursor = 0;
        app_.command_selected = 0;
        app_.popup_dismissed = false;
        app_.reset_history_browse();
      }
      return Next::kContinue;
    case KeyCode::kChar:
      break;
    default:
      return Next::kContinue;
  }

  const char32_t c = key.ch;
  if (key.ctrl()) {
    if (key.shift() && (c == U'y' || c == U'Y')) {
      app_.copy_transcript(false, ctx_.clipboard);
    } else if (key.shift() && (c == U'l' || c == U'L')) {
      app_.copy_transcript(true, ctx_.clipboard);
    } else if (c == U'h' || c == 0x08) {
      app_.backspace();
    } else if (c == U'j') {
      app_.insert_newline();
    }
    return Next::kContinue;
  }
  if (c == U'\n') {
    app_.insert_newline();
  } else if (c == 0x7F) {
    app_.backspace();
  } else if (c < 0x20 || (c >= 0x80 && c <= 0x9F)) {
    // Other control characters are never inserted.
  } else {
    app_.insert_char(c);
  }
  return Next::kContinue;
}

std::expected<AppLoop::Next, support::Error> AppLoop::submit() {
  std::string text = std::exchange(app_.input, std::string());
  app_.cursor = 0;
  app_.command_selected = 0;
  app_.reset_history_browse();
  if (support::trim(text).empty()) return Next::kContinue;

  app_.push_history(text);
  app_.follow = true;
  app_.transcript.push_back({quote_user_text(text), fg(term::Color::kGreen)});

  SlashCommand command = parse_slash_command(text);
  if (command.is("/copy") || command.is("/copy last")) {
    app_.copy_transcript(command.is("/copy last"), ctx_.clipboard);
    return Next::kContinue;
  }
  if (command.kind == SlashCommand::Kind::kNotACommand) {
    app_.start_turn(ctx_, std::string(support::trim(text)));
    return Next::kContinue;
  }
  start_command(std::move(command));
  if (command_->task->wait_for(kQuickCommand)) return finish_command();
  command_->shown_running = true;
  app_.running = true;
  app_.status = Status::running();
  return Next::kContinue;
}

void AppLoop::start_command(SlashCommand command) {
  const TokenTotals totals{app_.total_input_tokens, app_.total_output_tokens};
  command_ = SlashTask::spawn(std::move(command), ctx_, totals, app_.last_usage, ring());
}

std::expected<AppLoop::Next, support::Error> AppLoop::finish_command() {
  const auto task = std::exchange(command_, nullptr);
  auto result = task->task->take_output();
  if (!result) return Next::kContinue;
  if (task->shown_running) {
    app_.running = false;
    app_.status = Status::idle();
  }
  if (result->panic) {
    app_.transcript.push_back(
        {texts::ui_text_args("tui_agent_task_failed",
                             {{"message", panic_text(task->task->id(), *result->panic)}}),
         fg(term::Color::kRed)});
    app_.status = Status::error();
    return Next::kContinue;
  }
  if (!result->outcome) return Next::kContinue;
  auto& outcome = *result->outcome;
  if (!outcome) {
    const auto* agent_error = std::get_if<agent::AgentError>(&outcome.error().error());
    if (agent_error && agent_error->is_cancelled()) return Next::kContinue;
    return std::unexpected(support::Error(outcome.error().message(), outcome.error().causes()));
  }
  app_.total_input_tokens = result->totals.input;
  app_.total_output_tokens = result->totals.output;
  app_.last_usage = result->last_usage;
  switch (outcome->kind) {
    case SlashOutcome::Kind::kExit:
      return Next::kQuit;
    case SlashOutcome::Kind::kMessage:
      app_.transcript.push_back({std::move(outcome->text), fg(term::Color::kCyan)});
      break;
    case SlashOutcome::Kind::kContinue:
      break;
  }
  app_.model = ctx_.model_lock->get();
  app_.provider = ctx_.agent->provider_name();
  return Next::kContinue;
}

bool AppLoop::command_running() const {
  return command_ != nullptr || std::ranges::any_of(stopped_commands_, [](const auto& slash) {
           return !slash->task->is_finished();
         });
}

bool AppLoop::stop_and_join(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::max(
        deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{}));
  };
  std::vector<std::shared_ptr<TurnTask>> turns = std::move(app_.finishing_turns);
  if (app_.turn_task) turns.push_back(std::exchange(app_.turn_task, nullptr));
  std::vector<std::shared_ptr<SlashTask>> commands = std::move(stopped_commands_);
  if (command_) commands.push_back(std::exchange(command_, nullptr));
  for (const auto& turn : turns) turn->abort();
  for (const auto& command : commands) command->task->request_stop();
  bool all = true;
  for (const auto& turn : turns) all = turn->wait_for(left()) && all;
  for (const auto& command : commands) all = command->task->wait_for(left()) && all;
  return all;
}

}  // namespace kavro::tui
