// The subcommands end to end: the built program with its own HOME, checking standard output,
// standard error, exit status and the files it leaves behind.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kavro/session/store.hpp"
#include "kavro/support/time.hpp"
#include "kavro/testsupport/temp_env.hpp"
#include "kavro/version.hpp"
#include "kavro_process.hpp"

namespace kavro::cli {
namespace {

using testing::report;
using testing::run_kavro;
using testsupport::read_file;
using testsupport::write_file;

// Fixture for running the built program against a temporary home; the three paths are where the
// runs are expected to put the MCP server list, the user configuration and the session database
// under that home, and tests check them for existence or exact content.
class SubcommandsTest : public testsupport::TempEnvTest {
 protected:
  std::filesystem::path mcp_file() const { return home() / ".config/kavro/mcp-servers.toml"; }
  std::filesystem::path user_config() const { return home() / ".config/kavro/config.toml"; }
  std::filesystem::path database() const { return home() / ".local/share/kavro/sessions.db"; }
};

// `version` prints only once configuration has loaded: with no config file it succeeds with an
// empty standard error, while a config file that does not parse makes the same command exit 1 and
// print nothing on standard output.
TEST_F(SubcommandsTest, VersionNeedsALoadableConfiguration) {
  auto run = run_kavro({"version"});
  EXPECT_EQ(run.status, 0) << report(run);
  EXPECT_EQ(run.out, fmt::format("kavro {}\n", kavro::kVersion));
  EXPECT_EQ(run.err, "");

  // The table header lacks its closing bracket, so the file is not valid TOML.
  write_file(user_config(), "[defaults\nmodel = 1\n");
  run = run_kavro({"version"});
  EXPECT_EQ(run.status, 1) << report(run);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("Error: failed to load configuration\n\nCaused by:\n"))
      << run.err;
}

TEST_F(SubcommandsTest, UnsupportedLanguageFailsEverySubcommand) {
  // An unsupported language is rejected during configuration load, before any subcommand runs, so
  // `version` and `session list` fail alike.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--language", "fr", "version"},
        std::vector<std::string>{"--language", "fr", "session", "list"}}) {
    const auto run = run_kavro(args);
    EXPECT_EQ(run.status, 1) << report(run);
    EXPECT_TRUE(run.err.starts_with("Error: failed to load configuration\n\nCaused by:\n"))
        << run.err;
    // The error must name the value it rejected.
    EXPECT_NE(run.err.find("fr"), std::string::npos) << run.err;
  }
  // Because loading failed first, `session list` never got as far as creating the database.
  EXPECT_FALSE(std::filesystem::exists(database()));
}

// Only a run works in its --cwd; the subcommands load the configuration with the path as given
// and go on.
TEST_F(SubcommandsTest, WorkingDirectoryThatIsMissingOrAFileIsRefusedByRunsOnly) {
  // A regular file gives a path that exists but is no directory, and a path below it that cannot
  // exist.
  const auto file = home() / "plain.txt";
  write_file(file, "x");
  struct Case {
    std::filesystem::path cwd;
    std::string error;
  };
  // Each case pairs a bad --cwd with the tail of the error a run must print for it.
  const Case cases[] = {
      {home() / "missing" / "deeper", "does not exist"},
      {file, "is not a directory"},
      {file / "below", "does not exist"},
  };
  for (const auto& c : cases) {
    // Print mode, the line interface and the full-screen interface.
    for (const std::vector<std::string>& rest :
         {std::vector<std::string>{"-p", "hello"}, std::vector<std::string>{"--no-tui"},
          std::vector<std::string>{}}) {
      std::vector<std::string> args = {"--cwd", c.cwd.string()};
      args.insert(args.end(), rest.begin(), rest.end());
      // The input line is there for the two interactive interfaces, which read standard input.
      const auto run = run_kavro(args, testing::with_input("hello\n"));
      EXPECT_EQ(run.status, 1) << report(run);
      EXPECT_EQ(run.out, "");
      // Standard error must hold exactly this one line, with the path printed as it was given.
      EXPECT_EQ(run.err,
                fmt::format("Error: working directory '{}' {}\n", c.cwd.string(), c.error));
    }
    // `version` ignores --cwd entirely, so even a missing or non-directory path leaves its output
    // unchanged.
    const auto version = run_kavro({"--cwd", c.cwd.string(), "version"});
    EXPECT_EQ(version.status, 0) << report(version);
    EXPECT_EQ(version.out, fmt::format("kavro {}\n", kavro::kVersion));
    EXPECT_EQ(version.err, "");
    for (const std::vector<std::string>& rest :
         {std::vector<std::string>{"session", "list"}, std::vector<std::string>{"mcp", "list"},
          std::vector<std::string>{"config", "show"}}) {
      // English is pinned here; without --language the default is zh-CN, as the config-init test
      // shows.
      std::vector<std::string> args = {"--language", "en-US", "--cwd", c.cwd.string()};
      args.insert(args.end(), rest.begin(), rest.end());
      const auto run = run_kavro(args);
      EXPECT_EQ(run.status, 0) << rest.front() << "\n" << report(run);
      EXPECT_EQ(run.err, "") << rest.front();
    }
    const auto shown =
        run_kavro({"--language", "en-US", "--cwd", c.cwd.string(), "config", "show"});
    // `config show` reports the working directory as given, so the bad path appears in its output.
    EXPECT_NE(shown.out.find(c.cwd.string()), std::string::npos) << shown.out;
  }
  // No run created the missing folders, neither the refused runs nor the subcommands that went on.
  EXPECT_FALSE(std::filesystem::exists(home() / "missing"));
}

TEST_F(SubcommandsTest, HelpVersionAndUsageErrorsTouchNothing) {
  // `on_stdout` marks cases whose text goes to standard output (help and version); the others are
  // usage errors that write only to standard error and exit 2.
  struct Case {
    std::vector<std::string> args;
    int status;
    bool on_stdout;
  };
  // `session` needs a subcommand, `-p -p` takes the flag as its own value, and a negative --limit
  // is refused, while the limit test below accepts "+3".
  const Case cases[] = {
      {{"--help"}, 0, true},
      {{"-V"}, 0, true},
      {{"session", "-V"}, 0, true},
      {{"help", "mcp"}, 0, true},
      {{"session"}, 2, false},
      {{"a", "b"}, 2, false},
      {{"-p", "-p"}, 2, false},
      {{"session", "list", "--limit", "-1"}, 2, false},
      {{"--verbose", "--bogus"}, 2, false},
  };
  for (const auto& c : cases) {
    const auto run = run_kavro(c.args);
    EXPECT_EQ(run.status, c.status) << report(run);
    // Exactly one of the two streams carries text in each case.
    EXPECT_EQ(run.out.empty(), !c.on_stdout) << report(run);
    EXPECT_EQ(run.err.empty(), c.on_stdout) << report(run);
  }
  EXPECT_EQ(run_kavro({"-V"}).out, fmt::format("kavro {}\n", kavro::kVersion));
  // The home must still be empty: help, version and usage errors create no configuration, log or
  // database.
  EXPECT_TRUE(std::filesystem::is_empty(home())) << "no file may be written";
}

TEST_F(SubcommandsTest, ClosedStdoutIsReportedNotSilent) {
  // With standard output closed, the write fails and the run exits 1 instead of succeeding
  // silently; the message quotes the system error text and errno 32.
  const auto run = run_kavro({"version"}, testing::stdout_closed());
  EXPECT_EQ(run.status, 1) << report(run);
  EXPECT_EQ(run.err, "Error: failed printing to stdout: Broken pipe (os error 32)\n");
}

TEST_F(SubcommandsTest, VerboseWritesTheDebugLog) {
  const auto log = home() / ".local/share/kavro/logs/debug.log";
  // --verbose announces the log path on standard error and creates the log file there.
  auto run = run_kavro({"--verbose", "version"});
  EXPECT_EQ(run.status, 0) << report(run);
  EXPECT_EQ(run.err, "Kavro debug log: " + log.string() + "\n");
  EXPECT_TRUE(std::filesystem::is_regular_file(log));

  std::filesystem::remove(log);
  // A directory now sits where the log file goes, so opening it fails with errno 21; the run still
  // exits 0 and only warns.
  std::filesystem::create_directories(log);
  run = run_kavro({"-v", "version"});
  EXPECT_EQ(run.status, 0) << report(run);
  EXPECT_EQ(run.err, "Warning: could not open log file " + log.string() +
                         ": Is a directory (os error 21)\n");
}

// --- config ---

TEST_F(SubcommandsTest, ConfigInitCreatesOnceThenReportsExisting) {
  // The first init, in English, creates the file; the second, in the default language, reports
  // that it exists and leaves the bytes unchanged.
  auto run = run_kavro({"--language", "en-US", "config", "init"});
  EXPECT_EQ(run.status, 0) << report(run);
  EXPECT_EQ(run.out, "Created configuration file at " + user_config().string() + "\n");
  ASSERT_TRUE(std::filesystem::is_regular_file(user_config()));
  const std::string first = read_file(user_config());

  run = run_kavro({"config", "init"});  // default language zh-CN
  EXPECT_EQ(run.status, 0) << report(run);
  EXPECT_EQ(run.out, "配置文件已存在：" + user_config().string() + "\n");
  EXPECT_EQ(read_file(user_config()), first);
}

TEST_F(SubcommandsTest, ConfigInitFailureNamesTheFolder) {
  // A regular file at ~/.config blocks the creation of ~/.config/kavro, and the first cause in the
  // error chain names that folder.
  write_file(home() / ".config", "a file where the folder should be");
  const auto run = run_kavro({"config", "init"});
  EXPECT_EQ(run.status, 1) << report(run);
  EXPECT_TRUE(
      run.err.starts_with("Error: initialize user configuration\n\nCaused by:\n    0: "
                          "failed to create configuration directory " +
                          (home() / ".config/kavro").string() + ": "))
      << run.err;
}

TEST_F(SubcommandsTest, ConfigShowMasksKeysAndNamesItsSources) {
  // The user config holds a real key, which must come out masked.
  write_file(user_config(),
             "[defaults]\nprovider = \"custom\"\n[providers.custom]\napi_key = \"sk-secret-1\"\n");
  // The project has a .kavro folder but no config.toml in it, so the project root is found while
  // the project config is reported as not found.
  const auto project = root() / "project";
  std::filesystem::create_directories(project / ".kavro");
  std::filesystem::create_directories(project / "sub");

  // The run starts in the project, and the relative --cwd "sub" is resolved from there; --model
  // must show up in the resolved configuration.
  auto run = run_kavro({"--language", "en-US", "--model", "m-1", "--cwd", "sub", "config", "show"},
                       testing::in_dir(project));
  EXPECT_EQ(run.status, 0) << report(run);
  EXPECT_TRUE(run.out.starts_with("Resolved configuration\n\n[defaults]\n")) << run.out;
  EXPECT_EQ(run.out.find("sk-secret-1"), std::string::npos) << "API key shown in clear";
  EXPECT_NE(run.out.find("api_key = \"********\""), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("model = \"m-1\""), std::string::npos);
  // The working directory is printed as given ("sub"), while the project root is compared in
  // canonical form because it is reported resolved.
  const std::string sources =
      "\n\nConfiguration sources\n  User config: " + user_config().string() +
      "\n  Project config: (not found)\n  Working directory: sub\n"
      "  Project root: " +
      std::filesystem::canonical(project).string() + "\n";
  EXPECT_TRUE(run.out.ends_with(sources)) << run.out;

  // An empty config.toml is enough for the project config to count as found.
  write_file(project / ".kavro/config.toml", "");
  run = run_kavro({"--language", "en-US", "config", "show"}, testing::in_dir(project));
  EXPECT_NE(run.out.find("  Project config: " +
                         (std::filesystem::canonical(project) / ".kavro/config.toml").string()),
            std::string::npos)
      << run.out;
}

TEST_F(SubcommandsTest, ConfigShowOutsideAProjectInChinese) {
  // Run from the temporary root, outside any project, in the default zh-CN; both project entries
  // show as not found, in full-width parentheses.
  const auto run = run_kavro({"config", "show"}, testing::in_dir(root()));
  EXPECT_EQ(run.status, 0) << report(run);
  EXPECT_TRUE(run.out.starts_with("已解析的配置\n\n")) << run.out;
  EXPECT_TRUE(run.out.ends_with("\n\n配置来源\n  用户配置: " + user_config().string() +
                                "\n  项目配置: （未找到）\n  工作目录: " + root().string() +
                                "\n  项目根目录: （未找到）\n"))
      << run.out;
}

// --- mcp ---

TEST_F(SubcommandsTest, McpInitListAdd) {
  // With no MCP file, `list` still exits 0 and points to `mcp init` and the file's path.
  auto run = run_kavro({"mcp", "list"});
  EXPECT_EQ(run.status, 0) << report(run);
  EXPECT_EQ(run.out, "No MCP servers configured.\nRun `kavro mcp init` or edit " +
                         mcp_file().string() + "\n");

  // `init` writes a template only once; the template lists a single example server.
  run = run_kavro({"mcp", "init"});
  EXPECT_EQ(run.out, "Created MCP config at " + mcp_file().string() + "\n");
  const std::string template_text = read_file(mcp_file());
  run = run_kavro({"mcp", "init"});
  EXPECT_EQ(run.out, "MCP config already exists at " + mcp_file().string() + "\n");
  EXPECT_EQ(read_file(mcp_file()), template_text);
  EXPECT_EQ(run_kavro({"mcp", "list"}).out, "example  node [\"/path/to/mcp-server.js\"]\n");

  // Arguments after "--" become the server's command and its arguments.
  run = run_kavro({"mcp", "add", "fs", "--", "npx", "-y", "server-fs", "/tmp"});
  EXPECT_EQ(run.status, 0) << report(run);
  EXPECT_EQ(run.out, "Added MCP server `fs`\n");
  // "FS" differs from "fs" only in case and is added as a separate server; without "--", "x" is
  // taken as the command, and the list escapes its argument's quotes, backslash and tab.
  run = run_kavro({"mcp", "add", "FS", "x", "a \"b\"\\c\td"});
  EXPECT_EQ(run.status, 0) << report(run);
  EXPECT_EQ(run_kavro({"mcp", "list"}).out,
            "example  node [\"/path/to/mcp-server.js\"]\n"
            "fs  npx [\"-y\", \"server-fs\", \"/tmp\"]\n"
            "FS  x [\"a \\\"b\\\"\\\\c\\td\"]\n");
  // Adding a server rewrites the file, so the template's comments are gone.
  EXPECT_EQ(read_file(mcp_file()).find('#'), std::string::npos) << "template comments dropped";

  const std::string before = read_file(mcp_file());
  // A duplicate name exits 1 and leaves the file byte-identical.
  run = run_kavro({"mcp", "add", "fs", "--", "other"});
  EXPECT_EQ(run.status, 1) << report(run);
  EXPECT_EQ(run.err, "Error: MCP server `fs` already exists\n");
  EXPECT_EQ(read_file(mcp_file()), before);
}

TEST_F(SubcommandsTest, McpErrors) {
  // The file parses as TOML but its one server has no command.
  write_file(mcp_file(), "[[servers]]\nname = \"x\"\n");  // no command
  // A name with no command is a usage error, reported before the broken file is read.
  auto run = run_kavro({"mcp", "add", "x"});
  EXPECT_EQ(run.status, 1) << report(run);
  EXPECT_EQ(run.err, "Error: usage: kavro mcp add <name> -- <command> [args...]\n");

  run = run_kavro({"mcp", "list"});
  EXPECT_EQ(run.status, 1) << report(run);
  EXPECT_TRUE(run.err.starts_with("Error: failed to parse MCP configuration: ")) << run.err;
  // Well-formed arguments still fail once the file itself must be parsed.
  run = run_kavro({"mcp", "add", "y", "--", "z"});
  EXPECT_EQ(run.status, 1) << report(run);
  EXPECT_TRUE(run.err.starts_with("Error: failed to parse MCP configuration: ")) << run.err;
}

// --- session ---

class SessionCommandTest : public SubcommandsTest {
 protected:
  // Stores a session for `cwd` updated at `updated` (RFC 3339) with `messages` user messages.
  std::string store_session(const std::string& cwd, const std::string& updated, int messages = 0,
                            std::optional<std::string> title = std::nullopt) {
    auto store = session::SessionStore::open(database());
    EXPECT_TRUE(store.has_value());
    auto s = session::Session::create(cwd);
    for (int i = 0; i < messages; ++i)
      s.push_message(session::Role::kUser, "m" + std::to_string(i));
    s.title = std::move(title);
    // The timestamp is set after the messages are pushed, so it is the value saved; the caller
    // must pass a valid RFC 3339 string, as the result is dereferenced unchecked.
    s.updated_at = *support::parse_rfc3339(updated);
    EXPECT_TRUE((*store)->save(s).has_value());
    return s.id;
  }
};

TEST_F(SessionCommandTest, ListCreatesTheDatabaseWhenMissing) {
  const auto run = run_kavro({"session", "list"});
  EXPECT_EQ(run.status, 0) << report(run);
  EXPECT_EQ(run.out, "No sessions found.\n");
  EXPECT_TRUE(std::filesystem::is_regular_file(database()));
}

// Sessions are listed newest first, so b (March) comes before a (January).
TEST_F(SessionCommandTest, ListShowsLocalMinutesNewestFirst) {
  const auto a = store_session("/work/a", "2024-01-01T15:15:59Z");
  const auto b = store_session("/work/b", "2024-03-05T10:00:00Z", 0, "Named");
  // Nine hours east of UTC: the first session's local date is the next day.
  const auto run = run_kavro({"session", "list"}, testing::with_env({{"TZ", "XYZ-9"}}));
  EXPECT_EQ(run.status, 0) << report(run);
  EXPECT_EQ(run.out, b + "  Named  cwd=/work/b  updated=2024-03-05 19:00\n" + a +
                         "  (untitled)  cwd=/work/a  updated=2024-01-02 00:15\n");
  // A limit of zero lists nothing.
  EXPECT_EQ(run_kavro({"session", "list", "--limit", "0"}).out, "No sessions found.\n");
}

TEST_F(SessionCommandTest, ListShowsStoredTextsEscaped) {
  // A folder name that would set the window title, and one that would fake a second row.
  const auto a = store_session("/w/\x1b]0;owned\x07x", "2024-01-01T00:00:00Z", 0, "t\x1b[2J");
  // A newline in the folder name would otherwise print a second, fake row.
  const auto b = store_session("/w/y\nz", "2024-01-02T00:00:00Z");
  const auto run = run_kavro({"session", "list"}, testing::with_env({{"TZ", "UTC"}}));
  EXPECT_EQ(run.status, 0) << report(run);
  EXPECT_EQ(run.out,
            b + "  (untitled)  cwd=/w/y\\u000az  updated=2024-01-02 00:00\n" + a +
                "  t\\u001b[2J  cwd=/w/\\u001b]0;owned\\u0007x  updated=2024-01-01 00:00\n");
}

TEST_F(SessionCommandTest, ListHonoursTheLimit) {
  // Session i is updated at minute i, so /d24 is the newest and /d0 the oldest.
  for (int i = 0; i < 25; ++i) {
    store_session("/d" + std::to_string(i), fmt::format("2024-01-01T00:{:02}:00Z", i));
  }
  const auto run = run_kavro({"session", "list"}, testing::with_env({{"TZ", "UTC"}}));
  // The default limit keeps the newest 20, /d5 to /d24, so /d4 is the first dropped; the trailing
  // space in each pattern makes the whole name match.
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 20);
  EXPECT_NE(run.out.find("cwd=/d24 "), std::string::npos);
  EXPECT_EQ(run.out.find("cwd=/d4 "), std::string::npos);
  // A leading plus sign is accepted as a plain count.
  const std::string three = run_kavro({"session", "list", "--limit", "+3"}).out;
  EXPECT_EQ(std::count(three.begin(), three.end(), '\n'), 3);
}

TEST_F(SessionCommandTest, DeleteAndExport) {
  const auto id = store_session("/w", "2024-01-01T00:00:00Z", 3);
  // A session with no messages, used to check the export of an empty session.
  const auto empty = store_session("/w", "2024-01-01T00:00:00Z", 0);

  auto run = run_kavro({"session", "export", id});
  EXPECT_EQ(run.status, 0) << report(run);
  // JSONL export writes one JSON object per message, so three messages give three lines.
  ASSERT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 3) << run.out;
  EXPECT_TRUE(run.out.starts_with("{\"content\":{\"Text\":\"m0\"},\"created_at\":\"")) << run.out;
  // An empty session exports as a single newline.
  EXPECT_EQ(run_kavro({"session", "export", empty, "--format", "jsonl"}).out, "\n");

  // The format name is matched case-sensitively, so "JSONL" is refused along with "json".
  for (const char* format : {"JSONL", "json"}) {
    run = run_kavro({"session", "export", id, "--format", format});
    EXPECT_EQ(run.status, 1) << report(run);
    EXPECT_EQ(run.err,
              std::string("Error: unsupported export format: ") + format + " (only jsonl)\n");
  }

  // Both delete and export report an unknown id the same way, with exit 1.
  run = run_kavro({"session", "delete", "no-such-id"});
  EXPECT_EQ(run.status, 1) << report(run);
  EXPECT_EQ(run.err, "Error: session not found: no-such-id\n");
  run = run_kavro({"session", "export", "no-such-id"});
  EXPECT_EQ(run.err, "Error: session not found: no-such-id\n");

  run = run_kavro({"session", "delete", id});
  EXPECT_EQ(run.status, 0) << report(run);
  EXPECT_EQ(run.out, "Deleted session " + id + "\n");
  // After the delete, the id no longer appears in the list.
  EXPECT_EQ(run_kavro({"session", "list"}).out.find(id), std::string::npos);
}

TEST_F(SessionCommandTest, UnusableDatabaseFolder) {
  // A regular file at ~/.local/share blocks the database folder, so the store cannot be opened.
  write_file(home() / ".local/share", "not a folder");
  const auto run = run_kavro({"session", "list"});
  EXPECT_EQ(run.status, 1) << report(run);
  EXPECT_TRUE(run.err.starts_with("Error: open session store\n\nCaused by:\n")) << run.err;
}

}  // namespace
}  // namespace kavro::cli
