// What the App does around a turn: its start and its cancelled end as the transcript shows them,
// and copying what the transcript shows.
#include "kavro/support/utf8.hpp"
#include "kavro/texts/ui_text.hpp"
#include "kavro/tui/app.hpp"

namespace kavro::tui {

void App::show_turn_started() {
  status = Status::running();
  follow = true;
  transcript.push_back(TranscriptLine{});
}

void App::finish_cancelled_turn() {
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
