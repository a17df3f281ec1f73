// The written TOML text: fixed layout, float and string forms, the u64 limit, masking, and
// the round trip through toml++ and the record reader.
#include "kavro/config/toml_writer.hpp"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <cmath>
#include <limits>

#include "kavro/config/toml_reader.hpp"

namespace kavro::config {
namespace {

// Returns the writer's text, or records a non-fatal failure and returns an empty string, so one
// failed conversion still lets the rest of a test run and report.
std::string written(const Config& c, TomlWriteOptions options = {}) {
  auto text = config_to_toml(c, options);
  EXPECT_TRUE(text) << (text ? "" : text.error().message());
  return text ? *text : "";
}

// Re-parses with toml++ itself (an independent check of the syntax), then reads it back.
Config read_back(const std::string& text) {
  // toml::parse throws parse_error on text it rejects; catching it records the failure with the
  // full text and still lets the project's own reader run below.
  try {
    (void)toml::parse(text);
  } catch (const toml::parse_error& e) {
    ADD_FAILURE() << "toml++ rejects the text: " << e.description() << "\n" << text;
  }
  auto tree = parse_toml(text);
  EXPECT_TRUE(tree) << (tree ? "" : tree.error());
  // When parsing failed, an empty table stands in so from_tree still runs; the failure is already
  // recorded above.
  auto c = Config::from_tree(tree ? *tree : Value::table());
  EXPECT_TRUE(c) << (c ? "" : c.error().to_string()) << "\n" << text;
  return c ? *c : Config{};
}

// Splits at each newline into lines without their ends; a trailing newline adds no empty last
// entry, so "[a]\n\nx = 1\n" yields "[a]", "", "x = 1".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

TEST(TomlWriter, BuiltInRecordLayout) {
  const std::string text = written(Config::make_default());
  // The float 0.2f is written as its double value in shortest form, 0.20000000298023224, which
  // narrows back to the same float when read.
  EXPECT_TRUE(text.starts_with(
      "[defaults]\nmodel = \"gpt-4o\"\nprovider = \"openai\"\ntemperature = "
      "0.20000000298023224\nmax_tokens = 8192\nlanguage = \"zh-CN\"\n\n[providers."))
      << text;
  EXPECT_TRUE(
      text.ends_with("\n[session]\nstorage = \"sqlite\"\ndir = "
                     "\"~/.local/share/kavro/sessions\"\n"));
  EXPECT_NE(text.find("\n[providers.anthropic]\napi_key_env = \"ANTHROPIC_API_KEY\"\n"
                      "api_style = \"anthropic\"\n\n"),
            std::string::npos);
  EXPECT_NE(text.find("compaction_threshold = 0.8500000238418579\n"), std::string::npos);
  EXPECT_NE(text.find("\n\n[tools.shell]\nenabled = true\ntimeout_secs = 120\nsandbox = "
                      "\"off\"\nallowlist = []\n\n[tools.write]\n"),
            std::string::npos);

  // Collects each table header and checks that every header after the first line has an empty line
  // right above it.
  std::vector<std::string> headers;
  const auto lines = lines_of(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].starts_with("[")) continue;
    headers.push_back(lines[i]);
    if (i > 0) {
      EXPECT_EQ(lines[i - 1], "") << lines[i];  // one empty line before each header
    }
  }
  // With [defaults] first and [agent] fifth, the default record's provider tables take indices 1
  // to 3; only their count is fixed here, not their names.
  ASSERT_EQ(headers.size(), 11u);
  EXPECT_EQ(headers[0], "[defaults]");
  EXPECT_EQ(headers[4], "[agent]");
  EXPECT_EQ(std::vector<std::string>(headers.begin() + 5, headers.end()),
            (std::vector<std::string>{"[tools.shell]", "[tools.write]", "[tools.web_search]",
                                      "[tools.grep]", "[ui]", "[session]"}));
  for (const auto& line : lines) {
    EXPECT_FALSE(line.ends_with(" ")) << line;
    EXPECT_FALSE(line.starts_with("#")) << line;
  }
  EXPECT_EQ(read_back(text), Config::make_default());
}

TEST(TomlWriter, ValueForms) {
  Config c;
  // An empty record still writes the [providers] header, followed by the next table with the usual
  // single empty line between.
  EXPECT_NE(written(c).find("\n\n[providers]\n\n[agent]\n"), std::string::npos);
  EXPECT_EQ(read_back(written(c)), c);
  c.providers["only_url"].base_url = "http://h";
  c.providers["none"] = {};
  // A provider name with a dot and a space must be written as a quoted key, or it would not read
  // back as one name.
  c.providers["a.b c"].api_key = "k";
  c.tools.shell.allowlist = {"git"};
  std::string text = written(c);
  EXPECT_NE(text.find("\n[providers.only_url]\nbase_url = \"http://h\"\n\n"), std::string::npos);
  EXPECT_NE(text.find("\n[providers.none]\n\n"), std::string::npos);
  EXPECT_NE(text.find("\n[providers.\"a.b c\"]\napi_key = \"k\"\n"), std::string::npos);
  EXPECT_NE(text.find("allowlist = [\"git\"]\n"), std::string::npos);

  c.tools.shell.allowlist = {"git", "ls"};
  c.defaults.temperature = 0.7f;
  c.agent.compaction_threshold = 1.0f;
  text = written(c);
  // Two or more items switch from the one-line form to one item a line, indented four spaces, with
  // a comma after the last as well.
  EXPECT_NE(text.find("allowlist = [\n    \"git\",\n    \"ls\",\n]\n"), std::string::npos);
  EXPECT_NE(text.find("temperature = 0.699999988079071\n"), std::string::npos);
  // Whole-valued floats get a .0 so they read back as floats, not integers.
  EXPECT_NE(text.find("compaction_threshold = 1.0\n"), std::string::npos);

  // NaN of either sign is written as nan and -0.0 keeps its sign; 1e20f comes out as its double
  // value's 17 significant digits padded with zeros rather than in exponent form.
  const struct {
    float value;
    const char* text;
  } floats[] = {{std::numeric_limits<float>::quiet_NaN(), "nan"},
                {-std::numeric_limits<float>::quiet_NaN(), "nan"},
                {std::numeric_limits<float>::infinity(), "inf"},
                {-std::numeric_limits<float>::infinity(), "-inf"},
                {0.0f, "0.0"},
                {-0.0f, "-0.0"},
                {1e20f, "100000002004087730000.0"},
                {-5.0f, "-5.0"}};
  for (const auto& f : floats) {
    c.defaults.temperature = f.value;
    text = written(c);
    EXPECT_NE(text.find(std::string("temperature = ") + f.text + "\n"), std::string::npos)
        << f.text << "\n"
        << text;
    const float back = read_back(text).defaults.temperature;
    // NaN never equals itself, so only its kind is checked; signbit separates -0.0 from 0.0, which
    // compare equal.
    if (std::isnan(f.value)) {
      EXPECT_TRUE(std::isnan(back));
    } else {
      EXPECT_EQ(std::signbit(back), std::signbit(f.value));
      EXPECT_EQ(back, f.value);
    }
  }
}

TEST(TomlWriter, U64LimitOfTomlIntegers) {
  Config c;
  // TOML integers are signed 64-bit, so 2^63 - 1 is the largest u64 value that can be written.
  c.tools.shell.timeout_secs = 9223372036854775807u;
  EXPECT_NE(written(c).find("timeout_secs = 9223372036854775807\n"), std::string::npos);
  // Each of the three u64 fields is set to 2^63 on its own, and each must fail with a message
  // naming u64 and the value.
  for (int which = 0; which < 3; ++which) {
    Config big;
    const std::uint64_t v = 9223372036854775808u;
    (which == 0   ? big.tools.shell.timeout_secs
     : which == 1 ? big.tools.grep.max_matches
                  : big.tools.grep.max_files) = v;
    auto text = config_to_toml(big);
    ASSERT_FALSE(text);
    EXPECT_NE(text.error().message().find("u64"), std::string::npos);
    EXPECT_NE(text.error().message().find("9223372036854775808"), std::string::npos);
  }
}

TEST(TomlWriter, MaskingHidesOnlyNonBlankKeys) {
  Config c = Config::make_default();
  c.providers["openai"].api_key = "sk-secret";
  c.providers["anthropic"].api_key = "  ";
  // With masking, a key holding non-blank text becomes eight asterisks, while a key of only spaces
  // is written unchanged.
  const std::string masked = written(c, {.mask_secrets = true});
  EXPECT_EQ(masked.find("sk-secret"), std::string::npos);
  EXPECT_NE(masked.find("api_key = \"********\"\n"), std::string::npos);
  EXPECT_NE(masked.find("api_key = \"  \"\n"), std::string::npos);
  // The plain text keeps the real key, so it reads back to the same record.
  const std::string plain = written(c);
  EXPECT_NE(plain.find("api_key = \"sk-secret\"\n"), std::string::npos);
  EXPECT_EQ(read_back(plain), c);
}

TEST(TomlWriter, RoundTripOfAwkwardRecords) {
  Config c = Config::make_default();
  // Quotes, backslashes, control characters, DEL and non-ASCII text must all come back byte for
  // byte after escaping.
  c.defaults.model = "quote \" backslash \\ tab \t nl \n cr \r bell \x07 del \x7f ü 漢";
  c.defaults.language = "";
  // The largest u32, the largest finite float and the smallest subnormal must survive the text
  // form exactly.
  c.defaults.max_tokens = 4294967295u;
  c.defaults.temperature = 3.4028235e38f;
  c.agent.compaction_threshold = 1e-45f;  // the smallest subnormal
  c.providers["with space"] = {.api_key = "",
                               .api_key_env = "",
                               .base_url = "",
                               .api_style = "x",
                               .tool_format = std::nullopt};
  c.providers[""].base_url = "u";
  c.providers["日本"] = {};
  c.providers["'single'"].api_key = "'";
  c.tools.shell = {.enabled = false,
                   .timeout_secs = 0,
                   .sandbox = ShellSandboxMode::kRestricted,
                   .allowlist = {"", "a,b", "]", "\"q\""}};
  c.tools.grep = {.max_matches = 0, .max_files = 9223372036854775807u};
  c.ui = {.theme = UiTheme::kLight, .show_tool_output = false, .confirm_destructive = false};
  c.session = {.storage = SessionStorage::kJson, .dir = "/abs"};
  EXPECT_EQ(read_back(written(c)), c);
}

TEST(TomlWriter, QuotingHelpers) {
  // A key of letters, digits, dash and underscore stays bare, while an empty key or one with a dot
  // is quoted.
  EXPECT_EQ(toml_key("a-B_9"), "a-B_9");
  EXPECT_EQ(toml_key(""), "\"\"");
  EXPECT_EQ(toml_key("a.b"), "\"a.b\"");
  EXPECT_EQ(toml_quote("plain ü"), "\"plain ü\"");
  EXPECT_EQ(toml_quote("a\"b\\c\x01"), "\"a\\\"b\\\\c\\u0001\"");
}

}  // namespace
}  // namespace kavro::config
