// Parsing of submitted lines into slash commands, and completion against the command table.
#include "kavro/tui/slash_command.hpp"

#include <cstddef>

#include "kavro/support/utf8.hpp"
#include "slash_table.hpp"

namespace kavro::tui {
namespace {

using Kind = SlashCommand::Kind;

// Only A to Z change: a command word with other capitals must not match by accident.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Splits at runs of Unicode white space; empty words never occur.
std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  std::size_t word_start = std::string_view::npos;
  while (pos < line.size()) {
    const std::size_t char_start = pos;
    const char32_t cp = support::decode_utf8(line, pos);
    if (support::is_unicode_white_space(cp)) {
      if (word_start != std::string_view::npos) {
        words.push_back(line.substr(word_start, char_start - word_start));
        word_start = std::string_view::npos;
      }
    } else if (word_start == std::string_view::npos) {
      word_start = char_start;
    }
  }
  if (word_start != std::string_view::npos) words.push_back(line.substr(word_start));
  return words;
}

// The words of a line consumed one by one by the parsing rules.
class Words {
 public:
  explicit Words(std::vector<std::string_view> words) : words_(std::move(words)) {}

  [[nodiscard]] bool empty() const { return next_ >= words_.size(); }

  // The next word, ASCII lower-cased; empty when none is left.
  std::string take_lower() { return empty() ? std::string() : ascii_lower(words_[next_++]); }

  // All words not consumed yet, as typed, joined with one space.
  [[nodiscard]] std::string rest() const {
    std::string out;
    for (std::size_t i = next_; i < words_.size(); ++i) {
      if (!out.empty()) out += ' ';
      out += words_[i];
    }
    return out;
  }

 private:
  std::vector<std::string_view> words_;
  std::size_t next_ = 0;
};

// Whether `word` (lower-cased) is a spelling of the row's command word.
bool names_command(const SlashCommandRow& row, std::string_view word) {
  return word == row.command_word() || (row.alias && word == row.alias->word) ||
         (!row.hidden_alias.empty() && word == row.hidden_alias);
}

}  // namespace

std::string_view SlashCommand::name() const {
  return kind == Kind::kCommand && row ? row->words : std::string_view();
}

SlashCopy SlashCommand::copies() const {
  return kind == Kind::kCommand && row ? row->copies : SlashCopy::kNothing;
}

SlashCommand parse_slash_command(std::string_view input) {
  const std::string_view line = support::trim(input);
  if (line.empty() || line.front() != '/') return {Kind::kNotACommand, nullptr, std::string(line)};

  const SlashCommand unknown{Kind::kUnknown, nullptr, std::string(line)};
  // The row with the rest of the line as its payload.
  const auto with_rest = [&](const SlashCommandRow& row, std::string rest) {
    switch (row.payload) {
      case SlashPayload::kNone:
        return SlashCommand{Kind::kCommand, &row, {}};
      case SlashPayload::kRequired:
        if (rest.empty()) return unknown;
        break;
      case SlashPayload::kOptional:
        break;
    }
    return SlashCommand{Kind::kCommand, &row, std::move(rest)};
  };

  Words words(split_words(line));
  const std::string command = words.take_lower();
  const SlashCommandRow* plain = nullptr;  // the row of the command word alone
  bool is_group = false;                   // some row adds a sub-command word to it
  for (const auto& row : slash_command_rows()) {
    if (!names_command(row, command)) continue;
    if (row.sub_word().empty()) {
      plain = &row;
    } else {
      is_group = true;
    }
  }
  if (!is_group) return plain ? with_rest(*plain, words.rest()) : unknown;

  // A group: the next word picks the row, except where a row answers for the group itself.
  const auto group_row = [&](SlashGroupRole role) -> const SlashCommandRow* {
    for (const auto& row : slash_command_rows()) {
      if (row.group_role == role && names_command(row, command)) return &row;
    }
    return nullptr;
  };
  if (words.empty()) {
    if (plain) return with_rest(*plain, {});
    const auto* alone = group_row(SlashGroupRole::kAlone);
    return alone ? with_rest(*alone, {}) : unknown;
  }
  const std::string sub = words.take_lower();
  for (const auto& row : slash_command_rows()) {
    if (names_command(row, command) && row.sub_word() == sub) return with_rest(row, words.rest());
  }
  if (const auto* any_name = group_row(SlashGroupRole::kAnyName)) {
    const std::string rest = words.rest();
    return with_rest(*any_name, rest.empty() ? sub : sub + ' ' + rest);
  }
  return unknown;
}

std::vector<const SlashCommandInfo*> slash_completions(std::string_view input) {
  const std::string query = ascii_lower(support::trim(input));
  std::vector<const SlashCommandInfo*> matches;
  if (query.empty() || query.front() != '/') return matches;
  for (const auto& info : kSlashCommands) {
    if (info.command.starts_with(query)) matches.push_back(&info);
  }
  return matches;
}

}  // namespace kavro::tui
