// What the App does around a turn: its start and its cancelled end as the transcript shows them,
// what a copy takes from the transcript, and how a copy ended.
#include <string>

#include "kavro/texts/ui_text.hpp"
#include "kavro/tui/app.hpp"

namespace kavro::tui {

void App::show_turn_started() {
  status = Status::idle();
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

std::optional<std::string> App::copy_text(bool last) const {
  if (last) {
    for (std::size_t i = transcript.size(); i > 0; --i) {
      if (is_reply_line(transcript[i - 1])) return transcript[i - 1].text;
    }
    return std::nullopt;
  }
  std::string text;
  for (std::size_t i = 0; i < transcript.size(); ++i) {
    if (i > 0) text += '\n';
    text += transcript[i].text;
  }
  return text;
}

Status Status::copied(const std::expected<std::size_t, clipboard::CopyError>& copied) {
  if (!copied) return {Kind::kCopyFailed, joined_chain(copied.error().error())};
  return {Kind::kCopyOk, std::to_string(*copied)};
}

}  // namespace kavro::tui
