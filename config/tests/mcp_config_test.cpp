// The MCP server file against real files in a temporary HOME.
#include "kavro/config/mcp_config.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "kavro/testsupport/temp_env.hpp"
#include "mcp_config_text.hpp"

namespace kavro::config {
namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::write_file;

// file() is the one place every McpConfig call in these tests is expected to read or write. It is
// derived only from HOME, never from XDG_CONFIG_HOME.
class McpConfigTest : public testsupport::TempEnvTest {
 protected:
  fs::path file() const { return home() / ".config" / "kavro" / "mcp-servers.toml"; }
};

// Builds an McpServer from its four fields in order: name, command, args, env.
McpServer server(std::string name, std::string command, std::vector<std::string> args = {},
                 std::vector<std::pair<std::string, std::string>> env = {}) {
  return McpServer{std::move(name), std::move(command), std::move(args), std::move(env)};
}

TEST_F(McpConfigTest, PathIsUnderHomeWhateverXdgSays) {
  set_env("XDG_CONFIG_HOME", (root() / "xdg").string());
  EXPECT_EQ(McpConfig::path(), file());
}

TEST_F(McpConfigTest, NoFileIsAnEmptyListAndCreatesNothing) {
  auto config = McpConfig::load();
  ASSERT_TRUE(config.has_value());
  EXPECT_TRUE(config->servers.empty());
  // Loading creates no folders when the file is missing.
  EXPECT_FALSE(fs::exists(home() / ".config"));

  fs::create_directories(file());  // a directory at the path counts as no file
  config = McpConfig::load();
  ASSERT_TRUE(config.has_value());
  EXPECT_TRUE(config->servers.empty());
}

// parse_mcp_config works on text alone, with no files. Unknown keys and differently-cased keys are
// ignored. Empty or repeated names are kept in file order. An array server is read by position as
// name, command, args, env, and elements past those are dropped, as are extra elements of an env
// pair.
TEST(McpConfigTextTest, AcceptedShapes) {
  struct Case {
    const char* what;
    const char* text;
    std::vector<McpServer> servers;
  };
  const Case cases[] = {
      {"empty file", "", {}},
      {"only comments and other keys", "# nothing\nother = [1, 2]\n[misc]\nx = 1\n", {}},
      {"empty array", "servers = []\n", {}},
      {"tables with extra keys, in file order",
       R"([[servers]]
name = "b"
command = "run-b"
description = "ignored"
Name = "ignored too"

[[servers]]
name = ""
command = "run-a"
args = ["--x", "y"]
env = [["K", "v"], ["L", "w", "ignored"]]

[[servers]]
name = "b"
command = "again"
)",
       {server("b", "run-b"), server("", "run-a", {"--x", "y"}, {{"K", "v"}, {"L", "w"}}),
        server("b", "again")}},
      {"inline tables and array forms",
       R"(servers = [
  { command = "c", name = "n" },
  ["two", "cmd"],
  ["three", "cmd", ["a"]],
  ["four", "cmd", [], [["K", "v"]], "ignored fifth"],
])",
       {server("n", "c"), server("two", "cmd"), server("three", "cmd", {"a"}),
        server("four", "cmd", {}, {{"K", "v"}})}},
  };
  // SCOPED_TRACE labels every failure with the case. An ASSERT failure still ends the whole test
  // at that row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto config = detail::parse_mcp_config(c.text);
    ASSERT_TRUE(config.has_value()) << config.error();
    EXPECT_EQ(config->servers, c.servers);
  }
}

// Any fault rejects the whole file, not just one server. The message gives the line and column,
// the found and expected types, and a dotted key path that counts servers and list items from 0.
TEST(McpConfigTextTest, FaultsFailTheWholeFileWithThePlaceAndTypeNamed) {
  struct Case {
    const char* what;
    const char* text;
    std::vector<std::string> parts;  // each must appear in the message
  };
  // When several fields are missing or wrong, the report follows a fixed order: name before
  // command, and the first fault in file order.
  const Case cases[] = {
      {"a [servers] table",
       "[servers]\nname = \"a\"\ncommand = \"b\"\n",
       {"line 1, column 1", "invalid type: found table, expected a sequence", "\"servers\""}},
      {"missing command after a good server",
       "[[servers]]\nname = \"ok\"\ncommand = \"x\"\n\n[[servers]]\nname = \"bad\"\n",
       {"line 5", "missing field \"command\"", "\"servers.1\""}},
      {"both missing names name first", "[[servers]]\nother = 1\n", {"missing field \"name\""}},
      {"misspelt keys are not fields",
       "[[servers]]\nName = \"a\"\ncmd = \"b\"\n",
       {"missing field \"name\""}},
      {"first fault in file order",
       "[[servers]]\ncommand = 1\nname = 2\n",
       {"line 2, column 11", "found integer 1, expected a string", "\"servers.0.command\""}},
      {"a string as a server",
       "servers = [\"x\"]\n",
       {"invalid type: found string \"x\", expected struct McpServer for key \"servers.0\""}},
      {"an array of one element",
       "servers = [[\"x\"]]\n",
       {"invalid length: 1 element read, expected struct McpServer with 4 elements"}},
      {"a number in args",
       "[[servers]]\nname = \"a\"\ncommand = \"b\"\nargs = [\"x\", 2]\n",
       {"line 4, column 14", "\"servers.0.args.1\""}},
      {"args as a string",
       "[[servers]]\nname = \"a\"\ncommand = \"b\"\nargs = \"x\"\n",
       {"expected a sequence"}},
      {"env pair of one string",
       "[[servers]]\nname = \"a\"\ncommand = \"b\"\nenv = [[\"K\"]]\n",
       {"invalid length: 1 element read, expected a tuple of size 2", "\"servers.0.env.0\""}},
      {"bare string in env",
       "[[servers]]\nname = \"a\"\ncommand = \"b\"\nenv = [\"K=v\"]\n",
       {"found string \"K=v\", expected a tuple of size 2"}},
      {"table in env",
       "[[servers]]\nname = \"a\"\ncommand = \"b\"\nenv = [{ K = \"v\" }]\n",
       {"found table, expected a tuple of size 2"}},
      {"env as a table",
       "[[servers]]\nname = \"a\"\ncommand = \"b\"\n[servers.env]\nK = \"v\"\n",
       {"found table, expected a sequence"}},
      {"non-string in a pair",
       "[[servers]]\nname = \"a\"\ncommand = \"b\"\nenv = [[\"K\", 1]]\n",
       {"\"servers.0.env.0.1\""}},
      {"TOML syntax", "[[servers]]\nname = \n", {"TOML parse error at line 2"}},
      {"key defined twice",
       "[[servers]]\nname = \"a\"\nname = \"b\"\ncommand = \"c\"\n",
       {"TOML parse error at line 3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto config = detail::parse_mcp_config(c.text);
    ASSERT_FALSE(config.has_value());
    for (const auto& part : c.parts) {
      EXPECT_NE(config.error().find(part), std::string::npos) << config.error();
    }
  }
}

// A parse failure gets kind kMcpParse, with the reader's full diagram and key path after a fixed
// prefix. A read failure gets kind kRead, with the path and a single cause.
TEST_F(McpConfigTest, LoadErrorsNameTheFileOrCarryTheReadersText) {
  write_file(file(), "[[servers]]\nname = \"only\"\n");
  auto parse = McpConfig::load();
  ASSERT_FALSE(parse.has_value());
  EXPECT_EQ(parse.error().kind(), ConfigError::Kind::kMcpParse);
  EXPECT_EQ(parse.error().message(),
            "failed to parse MCP configuration: TOML parse error at line 1, column 1\n"
            "  |\n"
            "1 | [[servers]]\n"
            "  | ^\n"
            "missing field \"command\" for key \"servers.0\"");

  write_file(file(), "[[servers]]\nname = \"\xff\"\ncommand = \"x\"\n");
  auto utf8 = McpConfig::load();
  ASSERT_FALSE(utf8.has_value());
  EXPECT_EQ(utf8.error().kind(), ConfigError::Kind::kRead);
  EXPECT_EQ(utf8.error().path(), file());
  // The UTF-8 check is not a system call, so its failure carries no "(os error N)".
  EXPECT_EQ(utf8.error().message(),
            "failed to read " + file().string() + ": the file is not valid UTF-8");
  EXPECT_EQ(utf8.error().causes(), std::vector<std::string>{"the file is not valid UTF-8"});

  if (::geteuid() != 0) {  // root reads whatever the permission bits say
    write_file(file(), "servers = []\n");
    fs::permissions(file(), fs::perms::none);
    auto denied = McpConfig::load();
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(denied.error().message(),
              "failed to read " + file().string() + ": Permission denied (os error 13)");
    auto init = McpConfig::init_file();  // an existing file is left alone, readable or not
    ASSERT_TRUE(init.has_value());
    EXPECT_FALSE(init->second);
    // Owner read and write come back so the file is usable again after the denial checks.
    fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
  }
}

// The first init writes the template and reports true with the path. A later init leaves even an
// edited file alone and reports false. A folder at the path fails with kWrite, unlike load, which
// treats that folder as no file.
TEST_F(McpConfigTest, InitWritesTheTemplateOnce) {
  auto first = McpConfig::init_file();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->first, file());
  EXPECT_TRUE(first->second);
  EXPECT_EQ(read_file(file()),
            "# MCP server configuration for Kavro\n"
            "# Docs: https://modelcontextprotocol.io/\n"
            "\n"
            "[[servers]]\n"
            "name = \"example\"\n"
            "command = \"node\"\n"
            "args = [\"/path/to/mcp-server.js\"]\n");
  // The template parses back to exactly one example server.
  EXPECT_EQ(McpConfig::load()->servers,
            std::vector<McpServer>{server("example", "node", {"/path/to/mcp-server.js"})});

  write_file(file(), "# edited\n");
  auto second = McpConfig::init_file();
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->second);
  EXPECT_EQ(read_file(file()), "# edited\n");

  fs::remove(file());
  fs::create_directories(file());
  auto dir = McpConfig::init_file();
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().kind(), ConfigError::Kind::kWrite);
  EXPECT_EQ(dir.error().path(), file());
}

// save writes its own layout rather than editing the text, so the template's comment lines are
// gone. Every server gets args and env lines even when they are empty, and non-empty lists are
// spread one element per line with trailing commas.
TEST_F(McpConfigTest, InitThenAddWritesTheExactLayoutAndReadsBack) {
  ASSERT_TRUE(McpConfig::init_file().has_value());
  auto config = McpConfig::load();
  ASSERT_TRUE(config.has_value());
  config->servers.push_back(server("fs", "npx", {"-y", "server-fs"}, {{"A", "1"}}));
  config->servers.push_back(server("two-env", "cmd", {}, {{"A", "1"}, {"B", "2"}}));
  ASSERT_TRUE(config->save().has_value());
  EXPECT_EQ(read_file(file()),
            "[[servers]]\n"
            "name = \"example\"\n"
            "command = \"node\"\n"
            "args = [\"/path/to/mcp-server.js\"]\n"
            "env = []\n"
            "\n"
            "[[servers]]\n"
            "name = \"fs\"\n"
            "command = \"npx\"\n"
            "args = [\n"
            "    \"-y\",\n"
            "    \"server-fs\",\n"
            "]\n"
            "env = [[\n"
            "    \"A\",\n"
            "    \"1\",\n"
            "]]\n"
            "\n"
            "[[servers]]\n"
            "name = \"two-env\"\n"
            "command = \"cmd\"\n"
            "args = []\n"
            "env = [\n"
            "    [\n"
            "    \"A\",\n"
            "    \"1\",\n"
            "],\n"
            "    [\n"
            "    \"B\",\n"
            "    \"2\",\n"
            "],\n"
            "]\n");
  auto back = McpConfig::load();
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, *config);
}

TEST_F(McpConfigTest, SaveRoundTripsAwkwardText) {
  // Quotes, backslashes, line breaks, tabs, a control byte and non-ASCII text must all survive
  // save followed by load unchanged.
  const McpConfig config{
      {server("q\"uote", "C:\\bin\\x", {"line\nbreak", "tab\there", "\x01", "é ✓"},
              {{"EMPTY", ""}, {"K", "a=b'c"}})}};
  ASSERT_TRUE(config.save().has_value());
  auto back = McpConfig::load();
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, config);

  const McpConfig empty;
  ASSERT_TRUE(empty.save().has_value());
  // An empty list is still written as an explicit empty servers array.
  EXPECT_EQ(read_file(file()), "servers = []\n");
  // value_or(config) makes a failed load show up as a mismatch with empty instead of throwing.
  EXPECT_EQ(McpConfig::load().value_or(config), empty);
}

// The file at the path is a link into a dotfiles folder. save writes through the link, keeps it a
// link and keeps the target's mode bits. The old comment disappears, because the content is
// replaced whole rather than merged.
TEST_F(McpConfigTest, SaveReplacesTheFileWholeAndKeepsLinksAndModes) {
  const fs::path dotfiles = root() / "dotfiles" / "mcp.toml";
  write_file(dotfiles, "# my comment\n[[servers]]\nname = \"a\"\ncommand = \"b\"\n");
  fs::permissions(dotfiles, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(file().parent_path());
  fs::create_symlink(dotfiles, file());

  const McpConfig config{{server("a", "b"), server("new", "c")}};
  ASSERT_TRUE(config.save().has_value());
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_EQ(McpConfig::load().value_or(McpConfig{}), config);
  EXPECT_EQ(read_file(dotfiles).find("# my comment"), std::string::npos);
  EXPECT_EQ(fs::status(dotfiles).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // No temporary file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dotfiles.parent_path()), {}), 1);
}

// The two that write the file: `mcp init` when there is none, and `mcp add` or `remove`.
struct Writer {
  const char* name;
  std::function<std::expected<void, ConfigError>()> write;
};
// The init writer drops init_file's path-and-created pair so that both writers share one signature
// and can run in the same loop.
const Writer kWriters[] = {
    {"init",
     []() -> std::expected<void, ConfigError> {
       auto init = McpConfig::init_file();
       if (!init) return std::unexpected(std::move(init.error()));
       return {};
     }},
    {"save", [] { return McpConfig{{server("a", "b")}}.save(); }},
};

// What stands where the file belongs (or at the end of its link) may be a FIFO, a device or a
// socket: a person links a configuration file to /dev/null to switch it off. Renaming over it
// would destroy that node and store the servers nowhere. Both writers refuse, create nothing
// beside it and leave it as it was.
TEST_F(McpConfigTest, WritersReplaceOnlyARegularFile) {
  const fs::path nodes = root() / "nodes";
  fs::create_directories(nodes);
  fs::create_directories(file().parent_path());
  // Three node kinds are tried: a FIFO from mkfifo, a socket file created by bind, and a character
  // device when mknod is allowed.
  ASSERT_EQ(::mkfifo((nodes / "fifo").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string sock_path = (nodes / "sock").string();
  // The address was zeroed, so a path shorter than sun_path stays zero-terminated after the copy.
  ASSERT_LT(sock_path.size(), sizeof address.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), address.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(sock);
  std::vector<std::string> kinds = {"fifo", "sock"};
  // A device node needs root; CI runs as root.
  const bool device = ::mknod((nodes / "dev").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0;
  if (device) kinds.push_back("dev");

  for (const auto& kind : kinds) {
    // Mode, inode and device number are taken before any write, so every round can prove the node
    // is untouched, not replaced by a new file.
    struct stat before {};
    ASSERT_EQ(::lstat((nodes / kind).c_str(), &before), 0);
    for (const bool linked : {false, true}) {
      for (const auto& w : kWriters) {
        const std::string what = kind + (linked ? " through a link, " : " at the path, ") + w.name;
        fs::remove(file());
        if (linked) {
          // The link is resolved from the kavro config folder, and three levels up must reach
          // root(), which places home() directly inside root().
          fs::create_symlink(fs::path("../../..") / "nodes" / kind, file());
        } else {
          // Moving the node itself to the path tests the case without a link. It is moved back at
          // the end of the round so the next round finds it in nodes again.
          fs::rename(nodes / kind, file());
        }
        const auto result = w.write();
        ASSERT_FALSE(result.has_value()) << what;
        EXPECT_EQ(result.error().kind(), ConfigError::Kind::kWrite) << what;
        EXPECT_EQ(result.error().message(),
                  "failed to write configuration to " + file().string() + ": not a regular file")
            << what;
        const fs::path node = linked ? nodes / kind : file();
        struct stat after {};
        ASSERT_EQ(::lstat(node.c_str(), &after), 0) << what;
        EXPECT_EQ(after.st_mode, before.st_mode) << what;
        EXPECT_EQ(after.st_ino, before.st_ino) << what;
        EXPECT_EQ(after.st_rdev, before.st_rdev) << what;
        // Nothing was made beside it, in either folder.
        EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), {}), 1) << what;
        // While a node is moved out, nodes holds one entry fewer.
        EXPECT_EQ(std::distance(fs::directory_iterator(nodes), {}),
                  linked ? kinds.size() : kinds.size() - 1)
            << what;
        if (!linked) fs::rename(file(), nodes / kind);
      }
    }
  }
  // The skip comes last, so the FIFO and socket rounds still count when no device node could be
  // made.
  if (!device) GTEST_SKIP() << "not root: no device node made, only the FIFO and socket ran";
}

// A folder where the file belongs (or at the end of its link) is refused with the system's own
// "Is a directory", which says what is there better than "not a regular file" does; the folder
// keeps what it holds and nothing is created beside it.
TEST_F(McpConfigTest, WritersRefuseAFolderAsTheFileWithEisdir) {
  const fs::path folders = root() / "folders";
  write_file(folders / "servers" / "kept", "kept");
  fs::create_directories(file().parent_path());
  for (const bool linked : {false, true}) {
    for (const auto& w : kWriters) {
      const std::string what = std::string(linked ? "through a link, " : "at the path, ") + w.name;
      fs::remove(file());
      if (linked) {
        fs::create_symlink(folders / "servers", file());
      } else {
        fs::rename(folders / "servers", file());
      }
      const auto result = w.write();
      ASSERT_FALSE(result.has_value()) << what;
      EXPECT_EQ(result.error().kind(), ConfigError::Kind::kWrite) << what;
      // A folder gives the system's own error text, not the "not a regular file" refusal used for
      // other nodes.
      EXPECT_EQ(result.error().message(), "failed to write configuration to " + file().string() +
                                              ": Is a directory (os error 21)")
          << what;
      const fs::path folder = linked ? folders / "servers" : file();
      // symlink_status is used so the check is that a real folder still stands there.
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder))) << what;
      EXPECT_EQ(read_file(folder / "kept"), "kept") << what;
      EXPECT_EQ(std::distance(fs::directory_iterator(folder), {}), 1) << what;
      // Nothing was made beside it, in either folder.
      EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), {}), 1) << what;
      // folders is empty while its only child has been moved to the path.
      EXPECT_EQ(std::distance(fs::directory_iterator(folders), {}), linked ? 1 : 0) << what;
      if (!linked) fs::rename(file(), folders / "servers");
    }
  }
}

TEST_F(McpConfigTest, AFailedSaveLeavesTheOldFile) {
  const std::string old = "[[servers]]\nname = \"keep\"\ncommand = \"me\"\n";
  write_file(file(), old);
  McpConfig big;
  big.servers.push_back(server("x", std::string(4096, 'y')));
  // A file-size limit makes the write fail part-way, whoever runs the test.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // With SIGXFSZ ignored, going past the size limit makes the write return an error instead of
  // ending the process.
  const auto saved_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // 100 bytes is above the old file's size but far below the 4096-byte command, so the save fails
  // part-way.
  small.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto result = big.save();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, saved_handler);

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ConfigError::Kind::kWrite);
  EXPECT_EQ(result.error().path(), file());
  EXPECT_EQ(result.error().source(), "File too large (os error 27)");
  // The old text is intact and the folder still holds one entry, so the partly written data never
  // replaced the file and was not left beside it.
  EXPECT_EQ(read_file(file()), old);
  EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), {}), 1);
}

TEST_F(McpConfigTest, ParentThatCannotBeCreatedIsCreateDir) {
  // A regular file where the .config folder belongs makes both writers fail with kCreateDir,
  // naming the kavro folder.
  write_file(home() / ".config", "a file where a folder belongs");
  auto init = McpConfig::init_file();
  ASSERT_FALSE(init.has_value());
  EXPECT_EQ(init.error().kind(), ConfigError::Kind::kCreateDir);
  EXPECT_EQ(init.error().path(), file().parent_path());
  auto save = McpConfig{}.save();
  ASSERT_FALSE(save.has_value());
  EXPECT_EQ(save.error().kind(), ConfigError::Kind::kCreateDir);
}

TEST_F(McpConfigTest, WithoutHomeThePathIsRelative) {
  unset_env("HOME");
  // Without HOME the path keeps a literal "~" and becomes relative.
  EXPECT_EQ(McpConfig::path(), fs::path("~/.config/kavro/mcp-servers.toml"));
  const fs::path before = fs::current_path();
  // init_file resolves the relative path against the process directory. That directory is moved
  // into root() and restored before the ASSERT, so the file lands under root()/~.
  fs::current_path(root());
  auto init = McpConfig::init_file();
  fs::current_path(before);
  ASSERT_TRUE(init.has_value());
  EXPECT_TRUE(fs::is_regular_file(root() / "~" / ".config" / "kavro" / "mcp-servers.toml"));
}

}  // namespace
}  // namespace kavro::config
