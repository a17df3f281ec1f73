// Parsing of submitted lines into slash commands, and completion against the command table.
#include "kavro/tui/slash_command.hpp"

#include <cstddef>

#include "kavro/support/utf8.hpp"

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

}  // namespace

SlashCommand parse_slash_command(std::string_view input) {
  const std::string_view line = support::trim(input);
  if (line.empty() || line.front() != '/') return {Kind::kNotACommand, std::string(line)};

  const SlashCommand unknown{Kind::kUnknown, std::string(line)};
  // A command whose payload may not be empty.
  const auto with_payload = [&](Kind kind, std::string payload) {
    return payload.empty() ? unknown : SlashCommand{kind, std::move(payload)};
  };

  Words words(split_words(line));
  const std::string command = words.take_lower();
  if (command == "/help") return {Kind::kHelp, {}};
  if (command == "/exit" || command == "/quit") return {Kind::kExit, {}};
  if (command == "/clear") return {Kind::kClear, {}};
  if (command == "/compact") return {Kind::kCompact, {}};
  if (command == "/tokens") return {Kind::kTokens, {}};
  if (command == "/model") return with_payload(Kind::kModel, words.rest());
  if (command == "/provider") return with_payload(Kind::kProvider, words.rest());
  if (command == "/language" || command == "/lang") return {Kind::kLanguage, words.rest()};
  if (command == "/copy") {
    if (words.empty()) return {Kind::kCopy, {}};
    return words.take_lower() == "last" ? SlashCommand{Kind::kCopyLast, {}} : unknown;
  }
  if (command == "/session") {
    if (words.empty()) return unknown;
    const std::string sub = words.take_lower();
    if (sub == "list") return {Kind::kSessionList, {}};
    if (sub == "new") return {Kind::kSessionNew, {}};
    if (sub == "resume") return with_payload(Kind::kSessionResume, words.rest());
    return unknown;
  }
  if (command == "/skill" || command == "/skills") {
    if (words.empty()) return {Kind::kSkillList, {}};
    const std::string sub = words.take_lower();
    if (sub == "list") return {Kind::kSkillList, {}};
    if (sub == "show") return with_payload(Kind::kSkillShow, words.rest());
    const std::string rest = words.rest();
    return {Kind::kSkillShow, rest.empty() ? sub : sub + ' ' + rest};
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
