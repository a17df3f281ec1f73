// The slash command parser and completion: a table of lines against the commands they must give.
#include "kavro/tui/slash_command.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavro::tui {
namespace {

using Kind = SlashCommand::Kind;

struct ParseCase {
  std::string input;
  Kind kind;
  std::string text;
};

std::ostream& operator<<(std::ostream& os, const ParseCase& c) {
  return os << '"' << c.input << '"';
}

class ParseSlashCommand : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseSlashCommand, GivesTheCommand) {
  const auto& c = GetParam();
  const SlashCommand got = parse_slash_command(c.input);
  EXPECT_EQ(static_cast<int>(got.kind), static_cast<int>(c.kind));
  EXPECT_EQ(got.text, c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseSlashCommand,
    ::testing::Values(
        // Prompts: blank lines are empty prompts, anything not starting with "/" is kept trimmed.
        ParseCase{"", Kind::kNotACommand, ""}, ParseCase{"   ", Kind::kNotACommand, ""},
        ParseCase{"\t\n\u3000", Kind::kNotACommand, ""},
        ParseCase{"hello /help", Kind::kNotACommand, "hello /help"},
        ParseCase{"  explain this function  ", Kind::kNotACommand, "explain this function"},
        ParseCase{"\u00a0line one\nline two\u2029", Kind::kNotACommand, "line one\nline two"},
        // A bare slash is an unknown command carrying the whole trimmed line.
        ParseCase{"/", Kind::kUnknown, "/"}, ParseCase{"/ help", Kind::kUnknown, "/ help"},
        // Command words ignore ASCII case; extra words after a command without payload are
        // ignored.
        ParseCase{"/HELP", Kind::kHelp, ""}, ParseCase{"/Help me", Kind::kHelp, ""},
        ParseCase{"/Quit", Kind::kExit, ""}, ParseCase{"/exit", Kind::kExit, ""},
        ParseCase{"/clear", Kind::kClear, ""}, ParseCase{"/compact now", Kind::kCompact, ""},
        ParseCase{"/tokens", Kind::kTokens, ""}, ParseCase{"/lang", Kind::kLanguage, ""},
        ParseCase{"/LANGUAGE", Kind::kLanguage, ""},
        ParseCase{"/language zh-CN now", Kind::kLanguage, "zh-CN now"},
        // Commands that need a payload.
        ParseCase{"/model", Kind::kUnknown, "/model"},
        ParseCase{"/model   ", Kind::kUnknown, "/model"},
        ParseCase{"/model  gpt-4o ", Kind::kModel, "gpt-4o"},
        ParseCase{"/model a  b", Kind::kModel, "a b"},
        ParseCase{"/model\u3000x", Kind::kModel, "x"}, ParseCase{"/model\tx", Kind::kModel, "x"},
        ParseCase{"/provider", Kind::kUnknown, "/provider"},
        ParseCase{"/Provider Anthropic", Kind::kProvider, "Anthropic"},
        // Sessions.
        ParseCase{"/session", Kind::kUnknown, "/session"},
        ParseCase{"/session resume", Kind::kUnknown, "/session resume"},
        ParseCase{"/session delete x", Kind::kUnknown, "/session delete x"},
        ParseCase{"/session resume a b", Kind::kSessionResume, "a b"},
        ParseCase{"/SESSION RESUME AbC", Kind::kSessionResume, "AbC"},
        ParseCase{"/session List", Kind::kSessionList, ""},
        ParseCase{"/session list all", Kind::kSessionList, ""},
        ParseCase{"/session new", Kind::kSessionNew, ""},
        // Copy.
        ParseCase{"/copy", Kind::kCopy, ""}, ParseCase{"/copy LAST", Kind::kCopyLast, ""},
        ParseCase{"/copy last two", Kind::kCopyLast, ""},
        ParseCase{"/copy all", Kind::kUnknown, "/copy all"},
        // Skills: the sub-command word is lower-cased, also when it is really a skill name.
        ParseCase{"/skill", Kind::kSkillList, ""}, ParseCase{"/skills", Kind::kSkillList, ""},
        ParseCase{"/skill list", Kind::kSkillList, ""},
        ParseCase{"/skill show", Kind::kUnknown, "/skill show"},
        ParseCase{"/skill show Commit", Kind::kSkillShow, "Commit"},
        ParseCase{"/skills Commit", Kind::kSkillShow, "commit"},
        ParseCase{"/skill Git Commit", Kind::kSkillShow, "git Commit"},
        // A multi-line input starting with "/" is one command.
        ParseCase{"/help\nplease", Kind::kHelp, ""}, ParseCase{"/model\na", Kind::kModel, "a"},
        // Only ASCII letters are lower-cased.
        ParseCase{"/H\u00c9LP", Kind::kUnknown, "/H\u00c9LP"},
        ParseCase{"/nope x", Kind::kUnknown, "/nope x"}));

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
