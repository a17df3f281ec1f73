// The command line: what each line parses into, and which lines end in help, version or a usage
// error with which status and on which stream.
#include <gtest/gtest.h>

#include "kavro/cli/cli.hpp"
#include "kavro/version.hpp"

namespace kavro::cli {
namespace {

// Takes the words by value so each test can pass a braced list; the result is either the parsed
// Cli or a ParseExit holding the exit status and the text meant for standard output and standard
// error.
std::expected<Cli, ParseExit> parse(std::vector<std::string> args) { return Cli::parse(args); }

// For lines that must parse: a failure is recorded without stopping the test, with the status and
// the standard-error text, and a default Cli is returned so the later checks run against empty
// fields.
Cli parsed(std::vector<std::string> args) {
  auto result = parse(args);
  if (!result) {
    ADD_FAILURE() << "status " << result.error().status << "\n" << result.error().err;
    return {};
  }
  return *result;
}

TEST(CliParse, TopLevelOptions) {
  // With no words every optional field is empty and every flag is false.
  const Cli none = parsed({});
  EXPECT_FALSE(none.prompt || none.resume || none.cwd || none.model || none.command);
  EXPECT_FALSE(none.print || none.continue_ || none.yes || none.no_tui || none.verbose);

  // The quoted prompt is one word, so it becomes the prompt; short, long and `--name=value` forms
  // are mixed on purpose.
  const Cli all = parsed({"-p", "-c", "-r", "abc", "-y", "--no-tui", "--cwd", "../x", "--model",
                          "m", "--provider=p", "--language", "fr", "-v", "explain this repo"});
  EXPECT_EQ(all.prompt, "explain this repo");
  EXPECT_TRUE(all.print && all.continue_ && all.yes && all.no_tui && all.verbose);
  EXPECT_EQ(all.resume, "abc");
  EXPECT_EQ(all.cwd, std::filesystem::path("../x"));
  EXPECT_EQ(all.model, "m");
  EXPECT_EQ(all.provider, "p");
  EXPECT_EQ(all.language, "fr");
  EXPECT_FALSE(all.command);

  // The long forms set the same fields as the short ones.
  EXPECT_EQ(parsed({"--print", "--continue", "--resume", "id", "--yes", "--verbose"}).resume, "id");
  EXPECT_EQ(parsed({""}).prompt, "");  // an empty prompt is still a prompt
  // `-p` is a flag and takes no value: with nothing after it the prompt stays empty, unlike the
  // empty word above.
  EXPECT_EQ(parsed({"-p"}).prompt, std::nullopt);
}

TEST(CliParse, SubcommandWordsAreNeverPrompts) {
  EXPECT_EQ(parsed({"version"}).command, CliCommand{VersionCommand{}});
  EXPECT_EQ(parsed({"config", "show"}).command, CliCommand{ConfigCommand::kShow});
  EXPECT_EQ(parsed({"config", "init"}).command, CliCommand{ConfigCommand::kInit});
  // A global option placed before the subcommand still sets its field.
  EXPECT_EQ(parsed({"--verbose", "session", "list"}).verbose, true);
  EXPECT_EQ(parsed({"mcp", "list"}).command, CliCommand{McpCommand{McpList{}}});
  EXPECT_EQ(parsed({"mcp", "init"}).command, CliCommand{McpCommand{McpInit{}}});
}

// Before parsing, only lines that cannot select a subcommand, help or the version may count
// as runs (they start loading the HTTP library); plain runs are told as such.
TEST(CliParse, RunsAreToldBeforeParsing) {
  // The expected answer for each line comes from the parser itself: a line is a run only when it
  // parses and selects no subcommand. Lines that end in help or the version (`help`, `-h`,
  // `--version`, `-p -V`, `session --help`) fail to parse, so they are not runs.
  const std::vector<std::vector<std::string>> lines = {
      {},
      {"-p", "fix the failing test"},
      {"--model", "m", "--cwd", "../x", "explain"},
      {"-y", "--no-tui"},
      {"version"},
      {"--verbose", "session", "list"},
      {"--cwd", "../x", "config", "show"},
      {"mcp", "add", "x", "--", "node", "server.js"},
      {"help"},
      {"help", "session"},
      {"-h"},
      {"--version"},
      {"-p", "-V"},
      {"session", "--help"},
  };
  for (const auto& line : lines) {
    std::vector<const char*> argv;
    // may_be_a_run takes C strings; the pointers point into `line`'s strings and stay valid for
    // this iteration.
    for (const auto& word : line) argv.push_back(word.c_str());
    const auto result = parse(line);
    // True only for a successful parse that chose no subcommand.
    const bool run = result && !result->command;
    EXPECT_EQ(may_be_a_run(argv), run) << (line.empty() ? "(no words)" : line.front());
  }
  // An option value that is a subcommand's word only delays the load until after parsing.
  EXPECT_FALSE(parse({"--model", "config", "hi"})->command);
  // may_be_a_run sees only the words, so it cannot tell that "config" is the value of `--model`
  // and answers false; the parse above still makes it a run.
  const std::vector<const char*> model_named_config = {"--model", "config", "hi"};
  EXPECT_FALSE(may_be_a_run(model_named_config));
}

// The limit defaults to 20; a leading "+" is accepted, and 18446744073709551615 (2^64 - 1, the
// largest 64-bit unsigned value) still fits. The format defaults to "jsonl", and the parser keeps
// its case as given.
TEST(CliParse, SessionArguments) {
  struct Case {
    std::vector<std::string> args;
    SessionCommand expected;
  };
  const Case cases[] = {
      {{"session", "list"}, SessionList{20}},
      {{"session", "list", "--limit", "0"}, SessionList{0}},
      {{"session", "list", "--limit", "+5"}, SessionList{5}},
      {{"session", "list", "--limit=18446744073709551615"}, SessionList{18446744073709551615u}},
      {{"session", "delete", "abc"}, SessionDelete{"abc"}},
      {{"session", "export", "abc"}, SessionExport{"abc", "jsonl"}},
      {{"session", "export", "abc", "--format", "JSONL"}, SessionExport{"abc", "JSONL"}},
  };
  for (const auto& c : cases) {
    // The last word labels a failing case.
    EXPECT_EQ(parsed(c.args).command, CliCommand{c.expected}) << c.args.back();
  }
}

// The words after the server name form the command, with or without a `--` before them; a `--`
// placed before the name lets the name itself start with "-".
TEST(CliParse, McpAddTakesTheTrailingCommand) {
  struct Case {
    std::vector<std::string> args;
    McpAdd expected;
  };
  const Case cases[] = {
      {{"mcp", "add", "srv", "--", "node", "server.js", "--port", "3"},
       {"srv", {"node", "server.js", "--port", "3"}}},
      {{"mcp", "add", "srv", "node", "server.js", "--port", "3"},
       {"srv", {"node", "server.js", "--port", "3"}}},
      {{"mcp", "add", "srv"}, {"srv", {}}},
      {{"mcp", "add", "fs", "--", "npx", "-y", "server-fs", "/tmp"},
       {"fs", {"npx", "-y", "server-fs", "/tmp"}}},
      // After the first command word "-h" and "--" belong to the command too.
      {{"mcp", "add", "srv", "node", "-h", "--", "-V"}, {"srv", {"node", "-h", "--", "-V"}}},
      {{"mcp", "add", "--", "-srv", "x"}, {"-srv", {"x"}}},
      {{"--model", "mcp", "mcp", "add", "add", "x"}, {"add", {"x"}}},
  };
  for (const auto& c : cases) {
    const Cli cli = parsed(c.args);
    // The word count labels the case, since several cases end with the same word.
    EXPECT_EQ(cli.command, CliCommand{McpCommand{c.expected}}) << c.args.size();
  }
  // In this line `--model` takes the first "mcp" as its value, so the next "mcp" selects the
  // subcommand and the second "add" becomes the server name.
  EXPECT_EQ(parsed({"--model", "mcp", "mcp", "add", "add", "x"}).model, "mcp");
}

// Help and version end the parse with status 0, an empty standard error and the text on standard
// output. The version line names the command path joined by hyphens, such as "kavro-mcp-add". An
// empty expected text marks a line that must parse instead.
TEST(CliParse, HelpAndVersionEndWithStatusZeroOnStdout) {
  struct Case {
    std::vector<std::string> args;
    std::string expected_in_out;
  };
  const Case cases[] = {
      {{"-V"}, fmt::format("kavro {}\n", kavro::kVersion)},
      {{"--version"}, fmt::format("kavro {}\n", kavro::kVersion)},
      {{"session", "-V"}, fmt::format("kavro-session {}\n", kavro::kVersion)},
      {{"mcp", "add", "-V"}, fmt::format("kavro-mcp-add {}\n", kavro::kVersion)},
      {{"--help"}, "Kavro ai-coding agent"},
      {{"-h"}, "Optional one-shot prompt (print or agent mode)"},
      {{"help"}, "Auto-approve tool calls"},
      {{"help", "session"}, "Export session messages as JSONL"},
      {{"session", "help", "export"}, "FORMAT"},
      {{"session", "--help"}, "List saved sessions"},
      {{"mcp", "add", "--help"}, "Command and arguments after `--`"},
      {{"mcp", "add", "x", "--", "-h"}, ""},  // not help: a command word
  };
  for (const auto& c : cases) {
    const auto result = parse(c.args);
    if (c.expected_in_out.empty()) {
      EXPECT_TRUE(result.has_value());
      continue;
    }
    // ASSERT rather than EXPECT, because error() below may only be read on a failed result.
    ASSERT_FALSE(result.has_value()) << c.args.front();
    EXPECT_EQ(result.error().status, 0);
    EXPECT_EQ(result.error().err, "");
    EXPECT_NE(result.error().out.find(c.expected_in_out), std::string::npos)
        << c.args.front() << "\n"
        << result.error().out;
  }
  // The version output is exactly that one line, with nothing before or after it.
  EXPECT_EQ(parse({"-V"}).error().out, fmt::format("kavro {}\n", kavro::kVersion));
}

// A -h or -V belongs to the command whose words were being read when it came, the generated
// `help` commands included.
TEST(CliParse, HelpAndVersionAnswerForTheCommandTheyFollow) {
  // A `-h` before `session` answers for the top level, not for the subcommand after it; the
  // version of a generated help command carries its path, such as "kavro-session-help".
  struct Case {
    std::vector<std::string> args;
    std::string out_prefix;
  };
  const Case cases[] = {
      {{"-h", "session", "list"}, "Kavro ai-coding agent\n"},
      {{"session", "-h", "list"}, "Manage chat sessions\n"},
      {{"session", "list", "-h"}, "List saved sessions\n"},
      {{"help", "-V"}, fmt::format("kavro-help {}\n", kavro::kVersion)},
      {{"session", "help", "list", "--version"},
       fmt::format("kavro-session-help {}\n", kavro::kVersion)},
      {{"session", "help", "--help"}, "Print this message or the help"},
  };
  for (const auto& c : cases) {
    const auto result = parse(c.args);
    ASSERT_FALSE(result.has_value()) << c.args.front();
    EXPECT_EQ(result.error().status, 0) << result.error().err;
    EXPECT_TRUE(result.error().out.starts_with(c.out_prefix)) << result.error().out;
  }
}

// The top-level help names each option, each value placeholder and each subcommand with its
// description.
TEST(CliParse, TopLevelHelpListsEveryOptionAndSubcommand) {
  const std::string help = parse({"--help"}).error().out;
  for (const char* text : {"PROMPT",
                           "-p",
                           "--print",
                           "-c",
                           "--continue",
                           "-r",
                           "--resume",
                           "RESUME",
                           "-y",
                           "--yes",
                           "--no-tui",
                           "--cwd",
                           "CWD",
                           "--model",
                           "MODEL",
                           "--provider",
                           "PROVIDER",
                           "--language",
                           "LANGUAGE",
                           "-v",
                           "--verbose",
                           "-V",
                           "--version",
                           "config",
                           "Manage configuration",
                           "session",
                           "Manage chat sessions",
                           "mcp",
                           "Manage MCP servers",
                           "version",
                           "Print version information",
                           "Working directory for project discovery and relative paths",
                           "UI language: zh-CN or en-US (overrides config)",
                           "Enable debug logging"}) {
    EXPECT_NE(help.find(text), std::string::npos) << text;
  }
}

// Every usage error has status 2, prints nothing on standard output and writes text starting with
// "error: " on standard error. The cases include repeated options, a limit that is negative,
// hexadecimal, empty, a bare "+" or 2^64, a global flag placed after the subcommand, missing ids,
// an unknown help topic and flags given a value.
TEST(CliParse, UsageErrorsEndWithStatusTwoOnStderr) {
  const std::vector<std::vector<std::string>> cases = {
      {"explain", "this", "repo"},
      {"--bogus"},
      {"-r"},
      {"-r", "a", "-r", "b"},
      {"-p", "-p"},
      {"--model", "a", "--model", "b"},
      {"session", "list", "--limit", "-1"},
      {"session", "list", "--limit=-1"},
      {"session", "list", "--limit", "abc"},
      {"session", "list", "--limit", "0x10"},
      {"session", "list", "--limit", ""},
      {"session", "list", "--limit", "+"},
      {"session", "list", "--limit", "18446744073709551616"},
      {"session", "list", "--verbose"},
      {"session", "delete"},
      {"session", "export"},
      {"mcp", "add"},
      {"mcp", "add", "srv", "-y", "x"},
      {"mcp", "add", "--bogus", "srv"},
      {"help", "nothing"},
      {"bogus-word", "version"},
      {"--yes=false"},  // a flag takes no value, so it cannot be turned off this way
      {"--print=1", "hi"},
      {"session", "--continue=0", "list"},
  };
  for (const auto& args : cases) {
    const auto result = parse(args);
    // The last word labels the case.
    ASSERT_FALSE(result.has_value()) << args.back();
    EXPECT_EQ(result.error().status, 2) << args.back();
    EXPECT_EQ(result.error().out, "") << args.back();
    EXPECT_TRUE(result.error().err.starts_with("error: ")) << result.error().err;
  }
  // The message for a bad value names the option it belongs to.
  EXPECT_NE(parse({"session", "list", "--limit", "abc"}).error().err.find("--limit"),
            std::string::npos);
  // The unexpected words are named in the order they were given.
  EXPECT_NE(parse({"explain", "this", "repo"}).error().err.find("'this' 'repo'"), std::string::npos)
      << parse({"explain", "this", "repo"}).error().err;
}

// A group given without a subcommand is a usage error: status 2, and its help, headed by its usage
// line, goes to standard error instead of standard output.
TEST(CliParse, GroupWithoutSubcommandShowsItsHelpOnStderr) {
  for (const char* group : {"config", "session", "mcp"}) {
    const auto result = parse({group});
    ASSERT_FALSE(result.has_value()) << group;
    EXPECT_EQ(result.error().status, 2);
    EXPECT_EQ(result.error().out, "");
    EXPECT_NE(result.error().err.find(std::string("kavro ") + group), std::string::npos)
        << result.error().err;
  }
  EXPECT_NE(parse({"session"}).error().err.find("Delete a session"), std::string::npos);
}

}  // namespace
}  // namespace kavro::cli
