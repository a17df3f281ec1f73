// The layered load: precedence of the layers, the environment layer, overrides, validation
// order, and bad files that must fail cleanly with an error naming the file.
#include "kavro/config/load.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "kavro/config/paths.hpp"
#include "kavro/support/scope_exit.hpp"
#include "kavro/testsupport/temp_env.hpp"

namespace fs = std::filesystem;

namespace kavro::config {
namespace {

using testsupport::TempEnvTest;
using testsupport::write_file;

class LoadTest : public TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    // The root is made canonical so that project_ compares equal to the project_root the loader
    // reports, even when the temporary folder is reached through a link.
    project_ = fs::canonical(root()) / "proj";
    // The .git folder is what marks project_ as a project root here. ProjectWithoutConfigFile
    // finds project_ from sub even though no config file exists.
    fs::create_directories(project_ / ".git");
    fs::create_directories(project_ / "sub");
  }

  // NothingConfiguredGivesTheBuiltInRecord checks that this equals config_dir() / "config.toml".
  // So while HOME points into the temporary tree, the user layer is read from this path.
  fs::path user_file() const { return home() / ".config/kavro/config.toml"; }
  fs::path project_file() const { return project_ / ".kavro/config.toml"; }

  // A dir is filled in only when the caller gave none. Every other option, such as model or
  // language, reaches Config::load unchanged, so discovery always starts one level below the
  // project root.
  std::expected<LoadedConfig, ConfigError> load(LoadOptions options = {}) const {
    if (!options.dir) options.dir = project_ / "sub";
    return Config::load(options);
  }

  // On failure the error message is attached to the expectation, and a value-initialised Config is
  // returned so the caller's own checks still run and report too.
  Config must_load(LoadOptions options = {}) const {
    auto loaded = load(std::move(options));
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().message());
    return loaded ? loaded->config : Config{};
  }

  // On an unexpected success this records a failure and returns an empty string, so the caller's
  // string comparisons fail instead of dereferencing a missing error.
  std::string load_error(LoadOptions options = {}) const {
    auto loaded = load(std::move(options));
    EXPECT_FALSE(loaded);
    return loaded ? "" : loaded.error().message();
  }

  fs::path project_;
};

TEST_F(LoadTest, NothingConfiguredGivesTheBuiltInRecord) {
  // The plain folder lies beside project_ rather than inside it, so walking up from it never meets
  // project_'s .git.
  const fs::path plain = fs::canonical(root()) / "plain";
  fs::create_directories(plain);
  auto loaded = Config::load({.dir = plain});
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->config, Config::make_default());
  EXPECT_EQ(loaded->cwd, plain);
  EXPECT_EQ(loaded->user_config_path, home() / ".config/kavro/config.toml");
  EXPECT_EQ(loaded->user_config_path, config_dir() / "config.toml");
  // Nothing inside the temporary folder marks a project.
  EXPECT_TRUE(!loaded->project_root || !loaded->project_root->string().starts_with(plain.string()));
  // A project root and its config path are reported together or not at all.
  EXPECT_EQ(loaded->project_root.has_value(), loaded->project_config_path.has_value());
}

// A project is found from sub without any .kavro/config.toml. The would-be config path is still
// reported, and the user layer still applies.
TEST_F(LoadTest, ProjectWithoutConfigFile) {
  write_file(user_file(), "[defaults]\nmodel = \"u\"\n");
  auto loaded = load();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->project_root, project_);
  EXPECT_EQ(loaded->project_config_path, project_ / ".kavro/config.toml");
  EXPECT_EQ(loaded->config.defaults.model, "u");
}

TEST_F(LoadTest, Precedence) {
  struct Case {
    bool user, project, env;
    std::optional<std::string> option;
    std::string want;
  };
  // Each row turns layers on. The expected model is the one from the highest layer that is on, in
  // the order user, project, environment, then the model option. The first row, with nothing on,
  // expects the built-in default.
  const Case cases[] = {
      {false, false, false, std::nullopt, "gpt-4o"},
      {true, false, false, std::nullopt, "from-user"},
      {true, true, false, std::nullopt, "from-project"},
      {true, true, true, std::nullopt, "from-env"},
      {false, false, true, std::nullopt, "from-env"},
      {true, true, true, "from-option", "from-option"},
  };
  for (const Case& c : cases) {
    // All three layers are cleared before each row, because files and variables would otherwise
    // carry over from the row before.
    fs::remove(user_file());
    fs::remove(project_file());
    unset_env("KAVRO_DEFAULTS__MODEL");
    if (c.user) write_file(user_file(), "[defaults]\nmodel = \"from-user\"\n");
    if (c.project) write_file(project_file(), "[defaults]\nmodel = \"from-project\"\n");
    if (c.env) set_env("KAVRO_DEFAULTS__MODEL", "from-env");
    EXPECT_EQ(must_load({.model = c.option}).defaults.model, c.want) << c.want;
  }
}

// The project file sets timeout_secs and allowlist, and the user's sandbox survives. The allowlist
// becomes only "p", not the user's three entries plus "p". openai keeps the user's api_key, takes
// the project's api_style and keeps the built-in base_url. The map ends with four entries, so the
// layers add to the built-in providers rather than replace them.
TEST_F(LoadTest, TablesMergeKeyByKeyAndListsReplace) {
  write_file(user_file(), R"(
[tools.shell]
sandbox = "restricted"
allowlist = ["a", "b", "c"]
[providers.openai]
api_key = "k"
[providers.local]
base_url = "http://127.0.0.1:1"
)");
  write_file(project_file(), R"(
[tools.shell]
timeout_secs = 9
allowlist = ["p"]
[providers.openai]
api_style = "anthropic"
)");
  Config c = must_load();
  EXPECT_EQ(c.tools.shell.timeout_secs, 9u);
  EXPECT_TRUE(c.tools.shell.enabled);
  EXPECT_EQ(c.tools.shell.sandbox, ShellSandboxMode::kRestricted);
  EXPECT_EQ(c.tools.shell.allowlist, std::vector<std::string>{"p"});
  EXPECT_EQ(c.providers.size(), 4u);
  const ProviderConfig& openai = c.providers.at("openai");
  EXPECT_EQ(openai.api_key, "k");
  EXPECT_EQ(openai.api_style, "anthropic");
  EXPECT_EQ(openai.base_url, Config::make_default().providers.at("openai").base_url);
  EXPECT_EQ(c.providers.at("local").base_url, "http://127.0.0.1:1");
  EXPECT_FALSE(c.providers.at("local").api_key_env);

  // An environment value written as an array is parsed as one and, like a file list, replaces the
  // merged list whole.
  set_env("KAVRO_TOOLS__SHELL__ALLOWLIST", "[\"git\", \"cargo\"]");
  EXPECT_EQ(must_load().tools.shell.allowlist, (std::vector<std::string>{"git", "cargo"}));
}

TEST_F(LoadTest, EnvironmentValues) {
  // The variable name is given in lower case and is still picked up, so names are matched without
  // regard to case. The variable is unset before returning so the next call starts clean.
  const auto model_from = [&](const std::string& value) {
    set_env("kavro_defaults__model", value);
    auto loaded = load();
    unset_env("kavro_defaults__model");
    return loaded ? loaded->config.defaults.model : "error: " + loaded.error().message();
  };
  // A quoted value is a string. Text that is not a number, such as gpt-4.1, is kept as text. A
  // bare integer or float keeps its type and fails, because model must be a string. The error
  // names the key upper-cased and the variable source.
  EXPECT_EQ(model_from("\"4\""), "4");
  EXPECT_EQ(model_from("gpt-4.1"), "gpt-4.1");
  EXPECT_EQ(model_from("4"),
            "error: failed to load configuration: invalid type: found integer 4, expected a "
            "string for key \"DEFAULTS.MODEL\" in `KAVRO_` environment variable(s)");
  EXPECT_EQ(model_from("3.5"),
            "error: failed to load configuration: invalid type: found float 3.5, expected a "
            "string for key \"DEFAULTS.MODEL\" in `KAVRO_` environment variable(s)");

  // Ignored names, and names that cannot reach a capitalised provider.
  set_env("KAVRO_", "x");
  set_env("KAVRO___X", "x");
  set_env("KAVRO_AGENT__", "x");
  // The load below still succeeds, so names that are empty, start with a separator, end in one or
  // match no key are dropped before their value's type is ever checked.
  set_env("KAVRO_NO_SUCH_KEY", "[1, {a = 2}]");
  write_file(user_file(), "[providers.Big]\nbase_url = \"a\"\n");
  // The key path from the environment is lower-cased, so this adds a separate provider "big"
  // beside the file's "Big" instead of changing it.
  set_env("KAVRO_PROVIDERS__BIG__BASE_URL", "b");
  Config c = must_load();
  EXPECT_EQ(c.providers.at("Big").base_url, "a");
  EXPECT_EQ(c.providers.at("big").base_url, "b");

  // A negative count fails to convert; only the part of the message naming the key and the source
  // is checked.
  set_env("KAVRO_AGENT__MAX_TURNS", "-1");
  EXPECT_NE(load_error().find("for key \"AGENT.MAX_TURNS\" in `KAVRO_` environment variable(s)"),
            std::string::npos);
}

TEST_F(LoadTest, OverridesThenValidationInOrder) {
  // An empty provider override is accepted as it stands.
  Config c = must_load({.model = "m", .provider = "", .language = "en-US"});
  EXPECT_EQ(c.defaults.model, "m");
  EXPECT_EQ(c.defaults.provider, "");
  EXPECT_EQ(c.defaults.language, "en-US");

  // This file holds two faults. Language is validated before the threshold, so the language error
  // is the one reported.
  write_file(user_file(), "[defaults]\nlanguage = \"zh-cn\"\n[agent]\ncompaction_threshold = 2\n");
  auto loaded = load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), ConfigError::Kind::kInvalidLanguage);
  EXPECT_EQ(loaded.error().language(), "zh-cn");
  // --language rescues the file's language; then the threshold is the first failure.
  loaded = load({.language = "en-US"});
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(),
            "invalid agent.compaction_threshold 2: expected a value between 0.0 and 1.0");
  fs::remove(user_file());
  // With no file left, an empty language override is itself checked and rejected. Overrides are
  // validated like file values, not skipped when empty.
  loaded = load({.language = ""});
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), ConfigError::Kind::kInvalidLanguage);
  EXPECT_EQ(loaded.error().language(), "");
}

TEST_F(LoadTest, ThresholdBounds) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {{"0.0", true},        {"-0.0", true},   {"1.0", true},  {"1", true},
               {"1.0000001", false}, {"-0.01", false}, {"inf", false}, {"-inf", false},
               {"nan", false},       {"1e300", false}};
  for (const auto& c : cases) {
    // write_file replaces the project file each row, so every load sees only that row's value.
    write_file(project_file(), std::string("[agent]\ncompaction_threshold = ") + c.text + "\n");
    auto loaded = load();
    EXPECT_EQ(loaded.has_value(), c.ok) << c.text;
    if (!loaded) {
      EXPECT_EQ(loaded.error().kind(), ConfigError::Kind::kInvalidCompactionThreshold) << c.text;
    }
  }
}

TEST_F(LoadTest, BadFilesFailNamingTheFile) {
  const std::string user = user_file().string();
  const struct {
    const char* name;
    std::string content;
    std::string want;  // expected message
  } cases[] = {
      {"broken TOML", "[defaults\nmodel = 1\n", ""},
      {"not UTF-8", "[defaults]\nmodel = \"\xff\"\n",
       "failed to load configuration: could not read the file: the file is not valid UTF-8 in " +
           user + " TOML file"},
      {"integer out of range", "[agent]\nmax_turns = 9223372036854775808\n", ""},
      {"u32 out of range", "[agent]\nmax_turns = 4294967296\n",
       "failed to load configuration: invalid value: found integer 4294967296, expected u32 for "
       "key \"agent.max_turns\" in " +
           user + " TOML file"},
  };
  for (const auto& c : cases) {
    write_file(user_file(), c.content);
    const std::string message = load_error();
    EXPECT_TRUE(message.starts_with("failed to load configuration: ")) << c.name;
    EXPECT_TRUE(message.ends_with(" in " + user + " TOML file")) << c.name << ": " << message;
    if (!c.want.empty()) {
      EXPECT_EQ(message, c.want) << c.name;
    }
  }
  write_file(user_file(), "a = = 1\n");
  // Only the first 80 characters are compared: the position line and the start of the caret
  // diagram, not whatever follows the caret.
  EXPECT_EQ(load_error().substr(0, 80),
            std::string("failed to load configuration: TOML parse error at line 1, column 5\n  |\n"
                        "1 | a = = 1\n  |     ^\n")
                .substr(0, 80));
}

// Both files fail, yet one message reports both, the user file first and the project file after a
// line break. The load does not stop at the first bad file.
TEST_F(LoadTest, BothBrokenFilesAreReportedUserFirst) {
  write_file(user_file(), "[");
  write_file(project_file(), "x = \"\xfe\"");
  const std::string message = load_error();
  const auto user_at = message.find(user_file().string() + " TOML file");
  const auto project_at =
      message.find("\ncould not read the file: the file is not valid UTF-8 in " +
                   project_file().string() + " TOML file");
  EXPECT_NE(user_at, std::string::npos) << message;
  EXPECT_NE(project_at, std::string::npos) << message;
  EXPECT_LT(user_at, project_at);
}

TEST_F(LoadTest, DirectoryIsSkippedUnreadableFileFails) {
  // A folder at the user path counts as no user file, and the built-in record is loaded.
  fs::create_directories(user_file());
  EXPECT_EQ(must_load(), Config::make_default());
  fs::remove(user_file());

  // A regular file that fails on read for every user, root included: address 0 of the
  // process's own memory.
  if (fs::is_regular_file("/proc/self/mem")) {
    // The user file may be a link, so the read failure itself reaches the message rather than a
    // link refusal.
    fs::create_symlink("/proc/self/mem", user_file());
    EXPECT_EQ(load_error(),
              "failed to load configuration: could not read the file: "
              "Input/output error (os error 5) in " +
                  user_file().string() + " TOML file");
    fs::remove(user_file());
  }

  write_file(user_file(), "[defaults]\n");
  fs::permissions(user_file(), fs::perms::none);
  // The file is written and stripped of permissions before this check, so the skip happens only
  // after setup.
  if (::geteuid() == 0) {
    GTEST_SKIP() << "running as root: file permissions do not stop reading";
  }
  EXPECT_EQ(load_error(),
            "failed to load configuration: could not read the file: Permission "
            "denied (os error 13) in " +
                user_file().string() + " TOML file");
}

// A cloned project's config.toml may link within the project only, and not into its .git
// folder, and no file may be endless: otherwise its text, a remote's credentials or the whole
// environment is read, or the run never starts.
TEST_F(LoadTest, ProjectFileLinkedOutsideOrEndlessFailsTheLoad) {
  const fs::path outside = fs::canonical(root()) / "elsewhere.toml";
  write_file(outside, "[defaults]\nmodel = \"outside\"\n");
  write_file(project_ / "conf/kavro.toml", "[defaults]\nmodel = \"inside\"\n");
  fs::create_directories(project_file().parent_path());

  // The relative target is resolved from the .kavro folder, which lands on conf/kavro.toml inside
  // the project, so the link is followed.
  fs::create_symlink("../conf/kavro.toml", project_file());
  EXPECT_EQ(must_load().defaults.model, "inside");
  fs::remove(project_file());

  fs::create_symlink(outside, project_file());
  EXPECT_EQ(load_error(),
            "failed to load configuration: could not read the file: the file's link leads outside "
            "the project in " +
                project_file().string() + " TOML file");
  fs::remove(project_file());

  write_file(project_ / ".git/kavro.toml", "[defaults]\nmodel = \"in git\"\n");
  // This target is inside the project but under .git, which is refused separately from links that
  // lead outside.
  fs::create_symlink("../.git/kavro.toml", project_file());
  EXPECT_EQ(load_error(),
            "failed to load configuration: could not read the file: the file's link leads into a "
            ".git folder in the project in " +
                project_file().string() + " TOML file");
  fs::remove(project_file());

  // The user's own file may be a link to anywhere (dotfile managers make it one).
  fs::create_directories(user_file().parent_path());
  fs::create_symlink(outside, user_file());
  EXPECT_EQ(must_load().defaults.model, "outside");
  fs::remove(user_file());

  // Endless: the project's link leads outside first; the user's own is stopped by its size.
  if (::access("/proc/self/pagemap", R_OK) == 0) {
    // The user's own file may link anywhere, so only the 4 MiB cap stops this endless file, and
    // the error names the size.
    fs::create_symlink("/proc/self/pagemap", user_file());
    EXPECT_EQ(load_error(),
              "failed to load configuration: could not read the file: the file is larger than 4 "
              "MiB in " +
                  user_file().string() + " TOML file");
    fs::remove(user_file());
  }
}

TEST_F(LoadTest, CwdIsKeptAsGiven) {
  // The directory need not exist. It is returned unchanged and yields no project.
  auto loaded = Config::load({.dir = root() / "missing"});
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->cwd, root() / "missing");
  EXPECT_FALSE(loaded->project_root);
  EXPECT_FALSE(loaded->project_config_path);

  // A leading "~" is not expanded in cwd.
  loaded = Config::load({.dir = fs::path("~/x")});
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->cwd, fs::path("~/x"));

  const fs::path before = fs::current_path();
  // ScopeExit puts the process directory back even when an ASSERT below returns early, so later
  // tests do not run inside project_.
  support::ScopeExit restore([&] { fs::current_path(before); });
  fs::current_path(project_);
  // The relative dir is kept relative in cwd, yet the project root is still found as the absolute
  // project_ by way of the process directory.
  loaded = Config::load({.dir = fs::path("sub")});
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->cwd, fs::path("sub"));
  EXPECT_EQ(loaded->project_root, project_);
  // Without a dir the process's current directory is the base.
  loaded = Config::load({});
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->cwd, project_);
}

}  // namespace
}  // namespace kavro::config
