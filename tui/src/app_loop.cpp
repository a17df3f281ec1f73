// The full-screen event loop: one pass per frame, the key tables of the modes, submit, and the
// ends of the work it started.
#include "kavro/tui/app_loop.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <limits>

#include "kavro/support/debug_quote.hpp"
#include "kavro/support/json.hpp"
#include "kavro/support/overloaded.hpp"
#include "kavro/support/saturating.hpp"
#include "kavro/support/scope_exit.hpp"
#include "kavro/support/utf8.hpp"
#include "kavro/term/full_screen.hpp"
#include "kavro/texts/ui_text.hpp"
#include "kavro/tui/input_edit.hpp"
#include "kavro/tui/slash_executor.hpp"
#include "kavro/tui/turn_task.hpp"
#include "kavro/tui/turn_text.hpp"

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

// Rings the context's wakeup, which is made here when the context has none.
std::function<void()> ring_of(AppContext& ctx) {
  if (!ctx.wakeup) ctx.wakeup = std::make_shared<AppWakeup>();
  return [wakeup = ctx.wakeup] { wakeup->ring(); };
}

}  // namespace

AppLoop::AppLoop(App& app, AppContext& ctx, term::Terminal& terminal, term::EventSource& input)
    : app_(app), ctx_(ctx), terminal_(terminal), input_(input), work_(ring_of(ctx)) {
  input_.also_wake_on(ctx_.wakeup->fd());
  ctx_.gate.on_pending(ring_of(ctx_));
}

AppLoop::~AppLoop() {
  ctx_.gate.on_pending({});
  input_.also_wake_on(-1);
}

std::chrono::milliseconds AppLoop::wait_time(std::chrono::steady_clock::time_point now) const {
  if (ctx_.wakeup->fd() < 0) return kPollTimeout;
  // A hidden cursor has no blink to show: only a key, a ring or a resize ends the wait.
  if (!app_.cursor_blinks(work_.running())) return kIdleWait;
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
      if (work_.running()) std::this_thread::yield();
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
  collect();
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
  auto drawn =
      terminal_.draw([&](term::Frame& frame) { app_.draw(frame, ctx_, shown, work_.running()); });
  term::FullScreen::set_cursor_hidden(terminal_.cursor_hidden());
  if (!drawn) return std::unexpected(support::Error(drawn.error().message()));
  return {};
}

void AppLoop::collect() {
  for (WorkEnd& end : work_.collect()) {
    std::visit(support::Overloaded{
                   // The running turn: the interface was busy with it until now.
                   [&](TurnEnded& e) {
                     show_turn_failure(e.output, e.task);
                     if (e.output.kind == TurnOutput::Kind::kCancelled) {
                       app_.finish_cancelled_turn();
                     }
                   },
                   [&](AfterTurnEnded& e) { show_turn_failure(e.output, e.task); },
                   [&](CommandEnded& e) { show_command_end(std::move(e)); },
               },
               end);
  }
}

void AppLoop::show_turn_failure(const TurnOutput& output, std::uint64_t task) {
  if (output.kind == TurnOutput::Kind::kFailed && output.error) {
    app_.transcript.push_back({error_text(output.error->message()), fg(term::Color::kRed)});
  } else if (output.kind == TurnOutput::Kind::kPanicked) {
    app_.transcript.push_back({texts::ui_text_args("tui_agent_task_failed",
                                                   {{"message", panic_text(task, output.panic)}}),
                               fg(term::Color::kRed)});
  } else {
    return;
  }
  app_.status = Status::error();
}

// A command's end: its message, the token counters it worked on, or the end of the loop (it
// asked to leave, or failed); a copy's outcome. Work that a stop kept from changing anything
// leaves no trace. One that answered at once leaves the status as it was.
void AppLoop::show_command_end(CommandEnded ended) {
  if (ended.shown_running) app_.status = Status::idle();
  SlashResult& result = ended.result;
  if (result.panic) {
    app_.transcript.push_back(
        {texts::ui_text_args("tui_agent_task_failed",
                             {{"message", panic_text(ended.task, *result.panic)}}),
         fg(term::Color::kRed)});
    app_.status = Status::error();
    return;
  }
  if (result.cancelled()) return;
  if (result.copied) {
    app_.status = Status::copied(*result.copied);
    return;
  }
  if (!result.outcome) return;
  auto& outcome = *result.outcome;
  if (!outcome) {
    ending_ = std::unexpected(support::Error(outcome.error().message(), outcome.error().causes()));
    return;
  }
  app_.total_input_tokens = result.totals.input;
  app_.total_output_tokens = result.totals.output;
  app_.last_usage = result.last_usage;
  switch (outcome->kind) {
    case SlashOutcome::Kind::kExit:
      ending_ = std::expected<void, support::Error>{};
      break;
    case SlashOutcome::Kind::kMessage:
      app_.transcript.push_back({std::move(outcome->text), fg(term::Color::kCyan)});
      break;
    case SlashOutcome::Kind::kContinue:
      break;
  }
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
              work_.turn_reported_done();
              app_.status = Status::idle();
            },
            [&](AgentEvent::Error& e) {
              app_.transcript.push_back({error_text(e.text), fg(term::Color::kRed)});
              work_.turn_reported_error();
              app_.status = Status::error();
            },
        },
        event->value);
  }
}

void AppLoop::pick_up_approval() {
  if (app_.pending_approval) return;
  if (auto request = ctx_.gate.peek_pending()) {
    app_.pending_approval = std::move(request);
    approval_undrawn_ = true;
  }
}

AppLoop::Handled AppLoop::handle(const term::Event& event, bool stale) {
  if (const auto* key = std::get_if<term::KeyEvent>(&event)) return handle_key(*key, stale);
  // A paste edits the input, so it counts only where typing does.
  const Mode mode = app_.mode(work_.running(), !candidates_.empty());
  if (mode == Mode::kPopup || mode == Mode::kIdle) {
    app_.paste(std::get<term::PasteEvent>(event).text);
  }
  return Next::kContinue;
}

void AppLoop::answer_approval(Answer answer) {
  // Whether a turn still waited is not looked at: an answer to a cancelled turn only clears the
  // popup.
  switch (answer) {
    case Answer::kApproveAlways:
      ctx_.gate.approve_always();
      break;
    case Answer::kApprove:
    case Answer::kDeny:
      (void)ctx_.gate.respond(answer == Answer::kApprove);
      break;
  }
  app_.pending_approval.reset();
}

// Stops the running turn, or the running slash command or copy. A turn, a copy, and a command
// that had not begun leave the App idle at once, whatever they still do while they unwind, and
// the transcript as it is: the last reply is no answer they cut short. A command that had begun
// to change the session or the store cannot be cut short of its store step: it stays shown
// running until it ends, and then its end shows, so the screen never says idle while it still
// works, nor leaves unsaid what it did.
void AppLoop::cancel() {
  switch (work_.stop_command()) {
    case BackgroundWork::CommandStop::kStopped:
      app_.status = Status::idle();
      break;
    case BackgroundWork::CommandStop::kRunsOn:
      break;
    case BackgroundWork::CommandStop::kNone:
      (void)work_.stop_turn();
      app_.finish_cancelled_turn();
      break;
  }
  app_.prompt = Prompt::kNone;
}

void AppLoop::start_copy(bool last) {
  auto text = app_.copy_text(last);
  if (!text) {
    app_.status = {Status::Kind::kCopyNothing, {}};
    return;
  }
  work_.start_copy(std::move(*text), ctx_.clipboard);
  settle_command();
}

void AppLoop::settle_command() {
  work_.wait_briefly_for_command(kQuickCommand);
  // A quick end shows at once, through the one place every end is shown.
  collect();
}

namespace {

template <KeyCode... codes>
bool code(const KeyEvent& k) {
  return ((k.code == codes) || ...);
}
template <char32_t... chars>
bool character(const KeyEvent& k) {
  return k.code == KeyCode::kChar && ((k.ch == chars) || ...);
}
template <char32_t... chars>
bool ctrl(const KeyEvent& k) {
  return character<chars...>(k) && k.ctrl();
}
template <char32_t... chars>
bool ctrl_shift(const KeyEvent& k) {
  return character<chars...>(k) && k.ctrl() && k.shift();
}
bool yes(const KeyEvent& k) { return code<KeyCode::kEnter>(k) || character<U'y', U'Y'>(k); }
bool no(const KeyEvent& k) { return character<U'n', U'N'>(k) || code<KeyCode::kEsc>(k); }
bool any_key(const KeyEvent&) { return true; }
bool modified_enter(const KeyEvent& k) {
  return k.code == KeyCode::kEnter && (k.shift() || k.ctrl() || k.alt());
}
bool any_ctrl_character(const KeyEvent& k) { return k.code == KeyCode::kChar && k.ctrl(); }
bool control_character(const KeyEvent& k) {
  return k.code == KeyCode::kChar && support::is_control_char(k.ch);
}
bool any_character(const KeyEvent& k) { return k.code == KeyCode::kChar; }

}  // namespace

// Most actions change the state and let the loop go on.
template <auto act>
AppLoop::Handled AppLoop::go_on(AppLoop& loop, const KeyEvent& key) {
  act(loop, key);
  return Next::kContinue;
}

// The key tables, one per mode: what Ctrl+C does there, and the other keys in the order of their
// rows, the first row that names the key acting.
AppLoop::ModeKeys AppLoop::keys_of(Mode mode) {
  using L = AppLoop&;
  using K = const KeyEvent&;
  static constexpr auto kIgnore = go_on<[](L, K) {}>;
  static constexpr auto kClosePrompt = go_on<[](L l, K) { l.app_.prompt = Prompt::kNone; }>;
  static constexpr auto kNewline = go_on<[](L l, K) { l.app_.insert_newline(); }>;
  static constexpr auto kBackspace = go_on<[](L l, K) { l.app_.backspace(); }>;
  static constexpr auto kTakeHistory = [](App& app, std::optional<std::string> text) {
    if (!text) return;
    app.input = std::move(*text);
    app.cursor = app.input.size();
    app.popup_dismissed = false;
  };

  static constexpr auto kQuit = [](L, K) -> Handled { return Next::kQuit; };
  static constexpr auto kDeny = go_on<[](L l, K) { l.answer_approval(Answer::kDeny); }>;
  static constexpr auto kCancel = go_on<[](L l, K) { l.cancel(); }>;
  static constexpr auto kOpenQuitPrompt = go_on<[](L l, K) { l.app_.prompt = Prompt::kQuit; }>;

  static constexpr KeyRow kCancelPrompt[] = {
      {yes, kCancel},
      {no, kClosePrompt},
  };
  static constexpr KeyRow kQuitPrompt[] = {
      {yes, kQuit},
      {no, kClosePrompt},
  };
  static constexpr KeyRow kApproval[] = {
      {character<U'y', U'Y'>, go_on<[](L l, K) { l.answer_approval(Answer::kApprove); }>},
      {character<U'a', U'A'>, go_on<[](L l, K) { l.answer_approval(Answer::kApproveAlways); }>},
      {no, kDeny},
  };
  // While a turn or a command runs every key is ignored.
  static constexpr std::span<const KeyRow> kRunning{};
  static constexpr KeyRow kPopup[] = {
      {code<KeyCode::kUp>, go_on<[](L l, K) {
         if (l.app_.command_selected != 0) --l.app_.command_selected;
       }>},
      {code<KeyCode::kDown>, go_on<[](L l, K) {
         l.app_.command_selected = std::min(l.app_.command_selected + 1, l.candidates_.size() - 1);
       }>},
      {code<KeyCode::kTab>, go_on<[](L l, K) {
         l.app_.complete_command(
             *l.candidates_[std::min(l.app_.command_selected, l.candidates_.size() - 1)]);
       }>},
      {code<KeyCode::kEsc>, go_on<[](L l, K) {
         l.app_.popup_dismissed = true;
         l.app_.command_selected = 0;
       }>},
      {any_key, [](L l, K k) { return l.handle_with(keys_of(Mode::kIdle).rows, k); }},
  };
  // Characters typed with Ctrl while editing; any other is ignored.
  static constexpr KeyRow kCtrlCharacters[] = {
      {ctrl_shift<U'y', U'Y'>, go_on<[](L l, K) { l.start_copy(/*last=*/false); }>},
      {ctrl_shift<U'l', U'L'>, go_on<[](L l, K) { l.start_copy(/*last=*/true); }>},
      {ctrl<U'h', 0x08>, kBackspace},
      {ctrl<U'j'>, kNewline},
  };
  static constexpr KeyRow kEditing[] = {
      {modified_enter, kNewline},
      {code<KeyCode::kEnter>, [](L l, K) { return l.submit(); }},
      {code<KeyCode::kBackspace>, kBackspace},
      {code<KeyCode::kDelete>, go_on<[](L l, K) { l.app_.delete_char(); }>},
      {code<KeyCode::kLeft>,
       go_on<[](L l, K) { l.app_.cursor = prev_char_boundary(l.app_.input, l.app_.cursor); }>},
      {code<KeyCode::kRight>,
       go_on<[](L l, K) { l.app_.cursor = next_char_boundary(l.app_.input, l.app_.cursor); }>},
      {code<KeyCode::kUp>,
       go_on<[](L l, K) { kTakeHistory(l.app_, l.app_.history_prev(l.app_.input)); }>},
      {code<KeyCode::kDown>, go_on<[](L l, K) { kTakeHistory(l.app_, l.app_.history_next()); }>},
      {code<KeyCode::kHome>, go_on<[](L l, K) {
         l.app_.scroll = 0;
         l.app_.follow = false;
       }>},
      {code<KeyCode::kEnd>, go_on<[](L l, K) { l.app_.follow = true; }>},
      {code<KeyCode::kPageUp>, go_on<[](L l, K) {
         l.app_.follow = false;
         l.app_.scroll = l.app_.scroll < kScrollStep ? 0 : l.app_.scroll - kScrollStep;
       }>},
      {code<KeyCode::kPageDown>, go_on<[](L l, K) {
         l.app_.follow = false;
         // Drawing clamps the offset to the content; the sum only must not wrap to the top.
         l.app_.scroll = support::saturating_add(l.app_.scroll, kScrollStep);
       }>},
      {code<KeyCode::kEsc>, go_on<[](L l, K) {
         if (l.app_.input.empty()) return;
         l.app_.input.clear();
         l.app_.cursor = 0;
         l.app_.command_selected = 0;
         l.app_.popup_dismissed = false;
         l.app_.reset_history_browse();
       }>},
      // Every character typed with Ctrl goes to the table of its own above, and only there: a
      // row for one belongs in that table, since no row below this one ever sees it.
      {any_ctrl_character, [](L l, K k) { return l.handle_with(kCtrlCharacters, k); }},
      {character<U'\n'>, kNewline},
      {character<0x7F>, kBackspace},
      {control_character, kIgnore},
      {any_character, go_on<[](L l, K k) { l.app_.insert_char(k.ch); }>},
  };

  switch (mode) {
    case Mode::kCancelPrompt:
      return {kCancel, kCancelPrompt};
    case Mode::kQuitPrompt:
      return {kQuit, kQuitPrompt};
    case Mode::kApproval:
      return {kDeny, kApproval};
    case Mode::kRunning:
      return {go_on<[](L l, K) { l.app_.prompt = Prompt::kCancel; }>, kRunning};
    case Mode::kPopup:
      return {kOpenQuitPrompt, kPopup};
    case Mode::kIdle:
      return {kOpenQuitPrompt, kEditing};
  }
  return {kOpenQuitPrompt, kRunning};
}

AppLoop::Handled AppLoop::handle_with(std::span<const KeyRow> table, const KeyEvent& key) {
  for (const KeyRow& row : table) {
    if (row.keys(key)) return row.action(*this, key);
  }
  return Next::kContinue;
}

AppLoop::Handled AppLoop::handle_key(const KeyEvent& key, bool stale) {
  const bool running = work_.running();
  // Ctrl+C acts in every mode, on the popup drawn on top; an approval popup not seen yet is not
  // there for it.
  if (ctrl<U'c'>(key)) {
    return keys_of(app_.top_mode(running, !candidates_.empty(), !stale)).ctrl_c(*this, key);
  }
  const Mode mode = app_.mode(running, !candidates_.empty());
  // The person could not have seen the popup yet: the key answers nothing.
  if (mode == Mode::kApproval && stale) return Next::kContinue;
  return handle_with(keys_of(mode).rows, key);
}

AppLoop::Handled AppLoop::submit() {
  std::string text = std::exchange(app_.input, std::string());
  app_.cursor = 0;
  app_.command_selected = 0;
  app_.reset_history_browse();
  if (support::trim(text).empty()) return Next::kContinue;

  app_.push_history(text);
  app_.follow = true;
  app_.transcript.push_back({quote_user_text(text), fg(term::Color::kGreen)});

  SlashCommand command = parse_slash_command(text);
  // The transcript on screen, with the line just quoted, is the text: a copy needs no session.
  if (const SlashCopy copies = command.copies(); copies != SlashCopy::kNothing) {
    start_copy(copies == SlashCopy::kLastReply);
    return Next::kContinue;
  }
  if (command.kind == SlashCommand::Kind::kNotACommand) {
    app_.show_turn_started();
    work_.start_turn(ctx_, std::string(support::trim(text)));
    return Next::kContinue;
  }
  work_.start_command(std::move(command), ctx_,
                      TokenTotals{app_.total_input_tokens, app_.total_output_tokens},
                      app_.last_usage);
  settle_command();
  return Next::kContinue;
}

bool AppLoop::stop_and_join(std::chrono::milliseconds limit) { return work_.stop_and_join(limit); }

}  // namespace kavro::tui
