// The input editor's operations on the App: typing, deleting, pasting, completing a command and
// browsing the history of submitted inputs.
//
// Every operation clamps the cursor to the text first, so a cursor that was left past the end by
// a caller cannot make an insertion or deletion reach outside the text.
#include <algorithm>

#include "kavro/support/utf8.hpp"
#include "kavro/tui/app.hpp"
#include "kavro/tui/input_edit.hpp"

namespace kavro::tui {
namespace {

constexpr std::size_t kHistoryLimit = 200;

}  // namespace

void App::begin_edit() {
  popup_dismissed = false;
  reset_history_browse();
}

void App::insert_char(char32_t c) {
  begin_edit();
  const std::size_t p = std::min(cursor, input.size());
  std::string encoded;
  support::append_utf8(encoded, c);
  input.insert(p, encoded);
  cursor = p + encoded.size();
}

void App::insert_newline() {
  begin_edit();
  const std::size_t p = std::min(cursor, input.size());
  input.insert(p, 1, '\n');
  cursor = p + 1;
}

void App::backspace() {
  const std::size_t end = std::min(cursor, input.size());
  if (end == 0) {
    cursor = 0;
    return;
  }
  begin_edit();
  const std::size_t start = prev_char_boundary(input, end);
  input.erase(start, end - start);
  cursor = start;
}

void App::delete_char() {
  if (cursor >= input.size()) {
    cursor = input.size();
    return;
  }
  begin_edit();
  const std::size_t end = next_char_boundary(input, cursor);
  input.erase(cursor, end - cursor);
}

void App::paste(std::string_view text) {
  begin_edit();
  const std::size_t p = std::min(cursor, input.size());
  const std::string normalized = normalize_paste(text);
  input.insert(p, normalized);
  cursor = p + normalized.size();
}

void App::complete_command(const SlashCommandInfo& entry) {
  begin_edit();
  input.assign(entry.command);
  // Commands that need an argument get the space the user would type next.
  static constexpr std::string_view kTakesArgument[] = {"/model", "/provider", "/language",
                                                        "/skill show", "/session resume"};
  if (std::ranges::find(kTakesArgument, entry.command) != std::end(kTakesArgument)) {
    input.push_back(' ');
  }
  cursor = input.size();
}

std::optional<std::string> App::history_prev(std::string_view current) {
  if (history.empty()) return std::nullopt;
  if (!history_index) {
    history_draft = std::string(current);
    history_index = history.size() - 1;
    return history.back();
  }
  if (*history_index == 0) return std::nullopt;
  --*history_index;
  return history[*history_index];
}

std::optional<std::string> App::history_next() {
  if (!history_index) return std::nullopt;
  if (*history_index + 1 < history.size()) {
    ++*history_index;
    return history[*history_index];
  }
  history_index.reset();
  std::string draft = std::move(history_draft).value_or(std::string());
  history_draft.reset();
  return draft;
}

void App::reset_history_browse() {
  history_index.reset();
  history_draft.reset();
}

void App::push_history(std::string text) {
  if (support::trim(text).empty()) return;
  if (!history.empty() && history.back() == text) {
    reset_history_browse();
    return;
  }
  history.push_back(std::move(text));
  if (history.size() > kHistoryLimit) history.erase(history.begin());
  reset_history_browse();
}

}  // namespace kavro::tui
