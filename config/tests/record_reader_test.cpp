// Reading a tree of values into the record: defaults for missing keys, unknown keys skipped,
// records from arrays, enums, and the errors with kind, key path and layer.
#include <gtest/gtest.h>

#include <cmath>

#include "kavro/config/config.hpp"
#include "kavro/config/toml_reader.hpp"

namespace kavro::config {
namespace {

// Parses TOML text tagged with the given source. The default file source is the one named in the
// expected error texts. On a parse failure it records a test failure and returns an empty table,
// so the calling test still runs.
Value toml(std::string_view text, SourcePtr source = Source::file("/p/config.toml")) {
  auto v = parse_toml(text, std::move(source));
  EXPECT_TRUE(v) << (v ? "" : v.error());
  return v ? std::move(*v) : Value::table();
}

// An empty root table reads into a default-constructed Config, whose providers map is empty.
TEST(RecordReader, EmptyRootIsAllDefaultsWithoutProviders) {
  auto c = Config::from_tree(Value::table());
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(*c, Config{});
  EXPECT_TRUE(c->providers.empty());
}

// The tree built from make_default reads back as an equal record. In it, the anthropic provider
// has no base_url.
TEST(RecordReader, BuiltInTreeReadsBack) {
  const Config want = Config::make_default();
  auto c = Config::from_tree(want.to_tree());
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(*c, want);
  EXPECT_FALSE(c->providers.at("anthropic").base_url);
}

TEST(RecordReader, AcceptedValues) {
  // Accepted forms: unknown keys are skipped at any depth, including "Theme" and "THEME" beside
  // "theme", since key matching is exact. The integer 1 is taken for the float temperature, and
  // max_tokens takes the largest u32. Provider tables may be empty or carry extra keys, and a
  // record may come from an array whose elements fill its fields in order.
  auto c = Config::from_tree(toml(R"(
unknown = { deep = [1, { x = [true, "s", 1.5] }], more = { a = { b = 1 } } }
[defaults]
model = "m"
provider = "p"
temperature = 1
max_tokens = 4294967295
language = "en-US"
Theme = 3
[providers.empty]
[providers.blank]
api_key = ""
extra = [1, 2]
[tools]
shell = [true, 30]
write = { enabled = false }
web_search = [true, "ignored", 7]
[ui]
theme = "dark"
THEME = 1
show_tool_output = false
confirm_destructive = true
[session]
storage = "json"
dir = "d"
)"));
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->defaults.temperature, 1.0f);
  EXPECT_EQ(c->defaults.max_tokens, 4294967295u);
  EXPECT_EQ(c->providers.at("empty"), ProviderConfig{});
  EXPECT_EQ(c->providers.at("blank").api_key, "");
  EXPECT_TRUE(c->tools.shell.enabled);
  // shell = [true, 30] fills enabled and timeout_secs in field order. sandbox and allowlist keep
  // their defaults, while a one-element array is rejected (see Errors).
  EXPECT_EQ(c->tools.shell.timeout_secs, 30u);
  EXPECT_EQ(c->tools.shell.sandbox, ShellSandboxMode::kOff);
  EXPECT_TRUE(c->tools.shell.allowlist.empty());
  EXPECT_FALSE(c->tools.write.enabled);
  // Only enabled is checked from a three-element array whose middle and last values are not
  // booleans.
  EXPECT_TRUE(c->tools.web_search.enabled);
  // A section that is absent reads as its default record.
  EXPECT_EQ(c->tools.grep, GrepToolConfig{});
  EXPECT_EQ(c->ui.theme, UiTheme::kDark);
  EXPECT_EQ(c->session.storage, SessionStorage::kJson);
  EXPECT_EQ(c->agent, AgentConfig{});
}

// An array for tools fills its fields in order, so the first table becomes shell. The array needs
// three tables, since two are rejected as too short in Errors. grep, which the array does not
// reach, keeps its defaults.
TEST(RecordReader, ToolsFromArrayOfThreeTables) {
  auto c = Config::from_tree(toml(R"(
tools = [{ enabled = false, timeout_secs = 5, sandbox = "restricted", allowlist = ["git"] },
         { enabled = false }, { enabled = true }]
)"));
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_FALSE(c->tools.shell.enabled);
  EXPECT_EQ(c->tools.shell.sandbox, ShellSandboxMode::kRestricted);
  EXPECT_EQ(c->tools.shell.allowlist, std::vector<std::string>{"git"});
  EXPECT_EQ(c->tools.grep.max_matches, 200u);
  EXPECT_EQ(c->tools.grep.max_files, 5000u);
}

// Numbers are checked by value, not by their stored kind. A u32 7 fits max_matches, and the
// largest u64 fits max_files.
TEST(RecordReader, NumbersOfEveryKindByValue) {
  Value grep = Value::table();
  grep.set("max_matches", Value::number(Number{std::uint32_t{7}}));
  grep.set("max_files", Value::number(Number{std::uint64_t{18446744073709551615u}}));
  auto g = GrepToolConfig::from_tree(grep);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->max_files, 18446744073709551615u);

  Value agent = AgentConfig{}.to_tree();
  // A double too large for a float becomes infinity instead of an error, and 0.1 narrows to 0.1f.
  agent.set("compaction_threshold", Value::number(Number{1e300}));
  auto a = AgentConfig::from_tree(agent);
  ASSERT_TRUE(a);
  EXPECT_TRUE(std::isinf(a->compaction_threshold));
  agent.set("compaction_threshold", Value::number(Number{0.1}));
  EXPECT_EQ(AgentConfig::from_tree(agent)->compaction_threshold, 0.1f);
  // 4294967296 is one past the largest u32, so max_turns rejects it as an invalid value, not an
  // invalid type.
  agent.set("max_turns", Value::number(Number{std::uint64_t{4294967296u}}));
  EXPECT_EQ(AgentConfig::from_tree(agent).error().kind, ReadError::Kind::kInvalidValue);
}

TEST(RecordReader, Errors) {
  using K = ReadError::Kind;
  struct Case {
    const char* toml;
    K kind;
    std::vector<std::string> path;
    std::string text;  // to_string() of the error
  };
  // Missing fields are reported one at a time, here max_matches before max_files. Enum names are
  // case-sensitive. An enum given as a table takes its key as the variant, and that key is added
  // to the path. An array element adds its index, such as "1", to the path. With max_files and
  // max_matches both bad, max_files is reported. A float is never taken for an integer, even
  // 8192.0.
  const Case cases[] = {
      {"[tools.grep]\nmax_matches = 1",
       K::kMissingField,
       {"tools", "grep"},
       "missing field \"max_files\" for key \"tools.grep\" in /p/config.toml TOML file"},
      {"[tools.grep]\nx = 1",
       K::kMissingField,
       {"tools", "grep"},
       "missing field \"max_matches\" for key \"tools.grep\" in /p/config.toml TOML file"},
      {"[ui]\ntheme = \"Dark\"\nshow_tool_output = true\nconfirm_destructive = true",
       K::kUnknownVariant,
       {"ui", "theme"},
       "unknown variant \"Dark\", expected one of \"auto\", \"dark\", \"light\" for key "
       "\"ui.theme\" in /p/config.toml TOML file"},
      {"[ui]\ntheme = 1",
       K::kInvalidType,
       {"ui", "theme"},
       "invalid type: found integer 1, expected enum UiTheme for key \"ui.theme\" in "
       "/p/config.toml TOML file"},
      {"[ui]\ntheme = { dark = 1 }", K::kInvalidType, {"ui", "theme", "dark"}, ""},
      {"[ui]\ntheme = { zeta = 1, dusk = 2 }", K::kUnknownVariant, {"ui", "theme", "dusk"}, ""},
      {"[ui]\ntheme = {}", K::kInvalidType, {"ui", "theme"}, ""},
      {"[defaults]\nmax_tokens = -1",
       K::kInvalidValue,
       {"defaults", "max_tokens"},
       "invalid value: found integer -1, expected u32 for key \"defaults.max_tokens\" in "
       "/p/config.toml TOML file"},
      {"[defaults]\nmax_tokens = 4294967296", K::kInvalidValue, {"defaults", "max_tokens"}, ""},
      {"[defaults]\nmax_tokens = 8192.0",
       K::kInvalidType,
       {"defaults", "max_tokens"},
       "invalid type: found float 8192.0, expected u32 for key \"defaults.max_tokens\" in "
       "/p/config.toml TOML file"},
      {"[defaults]\ntemperature = \"0.2\"", K::kInvalidType, {"defaults", "temperature"}, ""},
      {"[tools.write]\nenabled = \"true\"", K::kInvalidType, {"tools", "write", "enabled"}, ""},
      {"[tools.write]\nenabled = 1", K::kInvalidType, {"tools", "write", "enabled"}, ""},
      {"[tools.shell]\nallowlist = \"git\"", K::kInvalidType, {"tools", "shell", "allowlist"}, ""},
      {"[tools.shell]\nallowlist = [\"git\", 2]",
       K::kInvalidType,
       {"tools", "shell", "allowlist", "1"},
       "invalid type: found integer 2, expected a string for key \"tools.shell.allowlist.1\" in "
       "/p/config.toml TOML file"},
      {"[tools]\nshell = [true]",
       K::kInvalidLength,
       {"tools", "shell"},
       "invalid length: 1 element read, expected struct ShellToolConfig with 4 elements for key "
       "\"tools.shell\" in /p/config.toml TOML file"},
      {"tools = [{enabled = true, timeout_secs = 1}, {enabled = true}]",
       K::kInvalidLength,
       {"tools"},
       ""},
      {"[tools]\nwrite = []", K::kInvalidLength, {"tools", "write"}, ""},
      {"providers = [1]", K::kInvalidType, {"providers"}, ""},
      {"[providers]\nmine = \"x\"",
       K::kInvalidType,
       {"providers", "mine"},
       "invalid type: found string \"x\", expected struct ProviderConfig for key "
       "\"providers.mine\" in /p/config.toml TOML file"},
      {"[providers.p]\nbase_url = 5", K::kInvalidType, {"providers", "p", "base_url"}, ""},
      {"[tools.grep]\nmax_files = -1\nmax_matches = \"x\"",
       K::kInvalidValue,
       {"tools", "grep", "max_files"},
       ""},
      {"defaults = 3", K::kInvalidType, {"defaults"}, ""},
  };
  // Every case must fail. The full text is compared only when the case gives one.
  for (const Case& c : cases) {
    auto r = Config::from_tree(toml(c.toml));
    ASSERT_FALSE(r) << c.toml;
    EXPECT_EQ(r.error().kind, c.kind) << c.toml;
    EXPECT_EQ(r.error().path, c.path) << c.toml;
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().to_string(), c.text) << c.toml;
    }
  }
}

TEST(RecordReader, ErrorNamesTheLayerOfTheFailingValue) {
  // The defaults supply the section; the project file supplies the one bad value.
  Value tree = Config::make_default().to_tree();
  // timeout_secs carries the project file's source after merging, so the error names that file and
  // not the defaults layer.
  tree.merge(toml("[tools.shell]\ntimeout_secs = -5", Source::file("/proj/.kavro/config.toml")));
  auto r = Config::from_tree(tree);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().source->path, "/proj/.kavro/config.toml");

  // Each value from the environment layer is tagged with the environment source. That source makes
  // to_string upper-case the key path and name the KAVRO_ variables instead of a file.
  Value env = Value::table(Source::environment());
  Value agent = Value::table(Source::environment());
  agent.set("max_turns", Value::string("x", Source::environment()));
  env.set("agent", std::move(agent));
  tree = Config::make_default().to_tree();
  tree.merge(std::move(env));
  r = Config::from_tree(tree);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "invalid type: found string \"x\", expected u32 for key \"AGENT.MAX_TURNS\" in "
            "`KAVRO_` environment variable(s)");
}

}  // namespace
}  // namespace kavro::config
