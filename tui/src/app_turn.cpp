// What the App does around a turn: starting it on its own thread, cancelling it with its
// transcript marker, and copying what the transcript shows.
#include "kavro/support/utf8.hpp"
#include "kavro/texts/ui_text.hpp"
#include "kavro/tui/app.hpp"
#include "kavro/tui/app_context.hpp"
#include "kavro/tui/turn_task.hpp"

namespace kavro::tui {

void App::start_turn(AppContext& ctx, std::string prompt) {
  status = Status::running();
  running = true;
  follow = true;
  transcript.push_back(TranscriptLine{});

  auto [sender, receiver] = support::make_channel<agent::AgentEvent>();
  std::function<void()> ring;
  if (ctx.wakeup) {
    ring = [wakeup = ctx.wakeup] { wakeup->ring(); };
    receiver.on_change(ring);
  }
  ctx.events = std::move(receiver);
  // Aliasing shares: the task holds the SharedSession alive through both.
  std::shared_ptr<std::mutex> session_mutex(ctx.session, &ctx.session->mutex);
  std::shared_ptr<session::Session> session(ctx.session, &ctx.session->session);
  if (turn_task) finishing_turns.push_back(std::move(turn_task));
  turn_task = TurnTask::spawn(std::move(prompt), ctx.agent, std::move(session_mutex),
                              std::move(session), ctx.store, std::move(sender), std::move(ring));
}

void App::cancel_turn() {
  if (auto task = std::exchange(turn_task, nullptr)) task->abort();
  finish_cancelled_turn();
  confirm_cancel = false;
}

void App::finish_cancelled_turn() {
  running = false;
  status = Status::idle();
  if (transcript.empty() || !transcript.back().is_plain()) return;
  if (transcript.back().text.empty()) {
    transcript.pop_back();
  } else {
    transcript.append_to_last("\n\n[" + texts::ui_text("tui_turn_cancelled") + "]");
  }
}

namespace {

bool is_reply_line(const TranscriptLine& line) {
  const std::string_view text = line.text;
  return line.is_plain() && !text.starts_with("[tool:") && !text.starts_with("Error:") &&
         !text.starts_with("错误：");
}

std::string joined_chain(const support::Error& error) {
  std::string text;
  for (const auto& link : error.chain()) {
    if (!text.empty()) text += ": ";
    text += link;
  }
  return text;
}

}  // namespace

void App::copy_transcript(bool last, const clipboard::ClipboardWriter& write) {
  std::string text;
  if (last) {
    std::size_t i = transcript.size();
    while (i > 0 && !is_reply_line(transcript[i - 1])) --i;
    if (i == 0) {
      status = {Status::Kind::kCopyNothing, {}};
      return;
    }
    text = transcript[i - 1].text;
  } else {
    for (std::size_t i = 0; i < transcript.size(); ++i) {
      if (i > 0) text += '\n';
      text += transcript[i].text;
    }
  }
  if (auto copied = write(text); !copied) {
    status = {Status::Kind::kCopyFailed, joined_chain(copied.error())};
    return;
  }
  status = {Status::Kind::kCopyOk, std::to_string(support::char_count(text))};
}

}  // namespace kavro::tui
