// The slash command parser and completion: a table of lines against the commands they must give.
#include "kavro/tui/slash_command.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavro::tui {
namespace {

// The command a line gave: the command as offered, or "unknown", or "prompt".
std::string_view command_of(const SlashCommand& command) {
  switch (command.kind) {
    case SlashCommand::Kind::kCommand:
      return command.name();
    case SlashCommand::Kind::kUnknown:
      return "unknown";
    case SlashCommand::Kind::kNotACommand:
      break;
  }
  return "prompt";
}

struct ParseCase {
  std::string input;
  std::string_view command;
  std::string text;
};

std::ostream& operator<<(std::ostream& os, const ParseCase& c) {
  return os << '"' << c.input << '"';
}

class ParseSlashCommand : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseSlashCommand, GivesTheCommand) {
  const auto& c = GetParam();
  const SlashCommand got = parse_slash_command(c.input);
  EXPECT_EQ(command_of(got), c.command);
  EXPECT_EQ(got.text, c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseSlashCommand,
    ::testing::Values(
        // Prompts: blank lines are empty prompts, anything not starting with "/" is kept trimmed.
        ParseCase{"", "prompt", ""}, ParseCase{"   ", "prompt", ""},
        ParseCase{"\t\n\u3000", "prompt", ""}, ParseCase{"hello /help", "prompt", "hello /help"},
        ParseCase{"  explain this function  ", "prompt", "explain this function"},
        ParseCase{"\u00a0line one\nline two\u2029", "prompt", "line one\nline two"},
        // A bare slash is an unknown command carrying the whole trimmed line.
        ParseCase{"/", "unknown", "/"}, ParseCase{"/ help", "unknown", "/ help"},
        // Command words ignore ASCII case; extra words after a command without payload are
        // ignored.
        ParseCase{"/HELP", "/help", ""}, ParseCase{"/Help me", "/help", ""},
        ParseCase{"/Quit", "/exit", ""}, ParseCase{"/exit", "/exit", ""},
        ParseCase{"/clear", "/clear", ""}, ParseCase{"/compact now", "/compact", ""},
        ParseCase{"/tokens", "/tokens", ""}, ParseCase{"/lang", "/language", ""},
        ParseCase{"/LANGUAGE", "/language", ""},
        ParseCase{"/language zh-CN now", "/language", "zh-CN now"},
        // Commands that need a payload.
        ParseCase{"/model", "unknown", "/model"}, ParseCase{"/model   ", "unknown", "/model"},
        ParseCase{"/model  gpt-4o ", "/model", "gpt-4o"}, ParseCase{"/model a  b", "/model", "a b"},
        ParseCase{"/model\u3000x", "/model", "x"}, ParseCase{"/model\tx", "/model", "x"},
        ParseCase{"/provider", "unknown", "/provider"},
        ParseCase{"/Provider Anthropic", "/provider", "Anthropic"},
        // Sessions.
        ParseCase{"/session", "unknown", "/session"},
        ParseCase{"/session resume", "unknown", "/session resume"},
        ParseCase{"/session delete x", "unknown", "/session delete x"},
        ParseCase{"/session resume a b", "/session resume", "a b"},
        ParseCase{"/SESSION RESUME AbC", "/session resume", "AbC"},
        ParseCase{"/session List", "/session list", ""},
        ParseCase{"/session list all", "/session list", ""},
        ParseCase{"/session new", "/session new", ""},
        // Copy.
        ParseCase{"/copy", "/copy", ""}, ParseCase{"/copy LAST", "/copy last", ""},
        ParseCase{"/copy last two", "/copy last", ""},
        ParseCase{"/copy all", "unknown", "/copy all"},
        // Skills: the sub-command word is lower-cased, also when it is really a skill name.
        ParseCase{"/skill", "/skill list", ""}, ParseCase{"/skills", "/skill list", ""},
        ParseCase{"/skill list", "/skill list", ""},
        ParseCase{"/skill show", "unknown", "/skill show"},
        ParseCase{"/skill show Commit", "/skill show", "Commit"},
        ParseCase{"/skills Commit", "/skill show", "commit"},
        ParseCase{"/skill Git Commit", "/skill show", "git Commit"},
        // A multi-line input starting with "/" is one command.
        ParseCase{"/help\nplease", "/help", ""}, ParseCase{"/model\na", "/model", "a"},
        // Only ASCII letters are lower-cased.
        ParseCase{"/H\u00c9LP", "unknown", "/H\u00c9LP"},
        ParseCase{"/nope x", "unknown", "/nope x"}));

std::vector<std::string_view> commands_of(std::string_view input) {
  std::vector<std::string_view> out;
  for (const auto* info : slash_completions(input)) out.push_back(info->command);
  return out;
}

TEST(SlashCompletions, SlashAloneListsTheWholeTableInOrder) {
  const auto all = slash_completions("/");
  ASSERT_EQ(all.size(), kSlashCommands.size());
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], &kSlashCommands[i]);
}

TEST(SlashCompletions, MatchesByPrefixAfterTrimmingAndLowerCasing) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(commands_of("/co"), (V{"/compact", "/copy", "/copy last"}));
  EXPECT_EQ(commands_of("/copy"), (V{"/copy", "/copy last"}));
  EXPECT_EQ(commands_of("  /C "), (V{"/clear", "/compact", "/copy", "/copy last"}));
  EXPECT_EQ(commands_of("/session r"), (V{"/session resume"}));
  EXPECT_EQ(commands_of("/SKILL"), (V{"/skill list", "/skill show"}));
  EXPECT_EQ(commands_of("/lang"), (V{"/language", "/lang"}));
  EXPECT_EQ(commands_of("/skills"), V{});
  EXPECT_EQ(commands_of("/model gpt"), V{});
  EXPECT_EQ(commands_of("x"), V{});
  EXPECT_EQ(commands_of(""), V{});
  EXPECT_EQ(commands_of("   "), V{});
}

}  // namespace
}  // namespace kavro::tui
