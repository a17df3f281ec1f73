// The definition tool as the model calls it, on a small workspace of several languages.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "kavro/support/scope_exit.hpp"
#include "kavro/testsupport/log_capture.hpp"
#include "kavro/tools/builtin.hpp"
#include "search_fixture.hpp"
#include "search_grep.hpp"

namespace kavro::tools {
namespace {

namespace fs = std::filesystem;
using testing::touch;

class DefinitionToolTest : public testing::WorkspaceTest {
 protected:
  std::expected<ToolOutput, ToolError> define(const nlohmann::json& args) {
    return run_tool(*tool_, args);
  }
  std::string define_ok(const nlohmann::json& args) { return run_tool_ok(*tool_, args); }

  std::unique_ptr<Tool> tool_ = make_definition_tool();
};

TEST_F(DefinitionToolTest, DescribesItself) {
  EXPECT_EQ(tool_->name(), "definition");
  EXPECT_EQ(tool_->description(),
            "Find where a symbol is defined (function, struct, class, etc.) in the workspace.");
  EXPECT_FALSE(tool_->requires_approval());
  EXPECT_EQ(tool_->parameters().dump(),
            R"({"properties":{"path":{"description":"Optional file path hint","type":"string"},)"
            R"("symbol":{"description":"Symbol name to locate","type":"string"}},)"
            R"("required":["symbol"],"type":"object"})");
}

TEST_F(DefinitionToolTest, FindsEachKindOfDefinition) {
  touch(ws_ / "src" / "main.rs",
        "fn main() {\n"
        "    let total = 1;\n"
        "}\n"
        "pub struct Point { x: i32 }\n"
        "enum Color { Red }\n"
        "pub trait Shape {}\n"
        "type Alias = u8;\n"
        "const MAX: usize = 3;\n"
        "pub async fn fetch(url: &str) {}\n"
        "fn fetch_all() {}\n");
  touch(ws_ / "app.py", "class Widget:\n    def render(self):\n        pass\n");
  touch(ws_ / "web" / "ui.js",
        "export function draw(ctx) {}\nclass Canvas {}\nconst width = 3;\nlet height = 4;\n");
  struct Case {
    std::string_view symbol;
    std::string_view expected;
  };
  const Case cases[] = {
      {"main", "src/main.rs:1:fn main() {"},
      {"Point", "src/main.rs:4:pub struct Point { x: i32 }"},
      {"Color", "src/main.rs:5:enum Color { Red }"},
      {"Shape", "src/main.rs:6:pub trait Shape {}"},
      {"Alias", "src/main.rs:7:type Alias = u8;"},
      {"Widget", "app.py:1:class Widget:"},
      {"draw", "web/ui.js:1:export function draw(ctx) {}"},
      {"render", "app.py:2:    def render(self):"},
      {"MAX", "src/main.rs:8:const MAX: usize = 3;"},
      {"total", "src/main.rs:2:    let total = 1;"},
      {"fetch", "src/main.rs:9:pub async fn fetch(url: &str) {}"},  // not fetch_all
      {"max", "No definition found for `max`."},                    // case-sensitive
      {"foo(", "No definition found for `foo(`."},                  // no pattern compiles
      {"Can.as", "web/ui.js:2:class Canvas {}"},                    // the symbol is a pattern
  };
  for (const auto& c : cases) EXPECT_EQ(define_ok({{"symbol", c.symbol}}), c.expected) << c.symbol;
}

TEST_F(DefinitionToolTest, TemplateOrderThenWalkOrderAndTheCap) {
  touch(ws_ / "a.rs", "struct Foo;\n");
  touch(ws_ / "z.rs", "fn Foo() {}\n");
  EXPECT_EQ(define_ok({{"symbol", "Foo"}}), "z.rs:1:fn Foo() {}\na.rs:1:struct Foo;");

  // A line matching two templates is listed twice; more than 20 lines stop at 20.
  fs::remove_all(ws_);
  touch(ws_ / "one.rs", "fn dup() {} // let dup\n");
  EXPECT_EQ(define_ok({{"symbol", "dup"}}),
            "one.rs:1:fn dup() {} // let dup\none.rs:1:fn dup() {} // let dup");
  fs::remove_all(ws_);
  std::string text;
  for (int i = 1; i <= 25; ++i) text += "fn dup() {} // let dup\n";
  touch(ws_ / "many.rs", text);
  const auto out = define_ok({{"symbol", "dup"}});
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 19);
  EXPECT_TRUE(out.starts_with("many.rs:1:fn dup() {} // let dup\nmany.rs:2:"));
  EXPECT_TRUE(out.ends_with("many.rs:20:fn dup() {} // let dup"));
}

// All the templates share one walk, yet the answer is what one walk per template gives: an
// earlier template's lines come first even where its files come later in the walk.
TEST_F(DefinitionToolTest, TemplateOrderHoldsOverOneWalk) {
  std::string structs;
  std::string fns;
  for (int i = 1; i <= 15; ++i) structs += "struct S;\n";
  for (int i = 1; i <= 10; ++i) fns += "fn S() {}\n";
  // Either folder may come first in the walk; the answer is the same.
  for (const auto& [fn_dir, struct_dir] : {std::pair{"a", "z"}, std::pair{"z", "a"}}) {
    fs::remove_all(ws_);
    touch(ws_ / fn_dir / "fns.rs", fns);
    touch(ws_ / struct_dir / "structs.rs", structs);
    std::string expected;
    for (int i = 1; i <= 10; ++i) expected += fmt::format("{}/fns.rs:{}:fn S() {{}}\n", fn_dir, i);
    for (int i = 1; i <= 10; ++i) {
      expected += fmt::format("{}/structs.rs:{}:struct S;{}", struct_dir, i, i < 10 ? "\n" : "");
    }
    EXPECT_EQ(define_ok({{"symbol", "S"}}), expected);
  }
}

// What the tool answers, worked out the plain way: each template searched on its own, line by
// line, over the files in walk order, until 20 lines are collected.
std::string one_search_per_template(const fs::path& ws, std::string_view symbol,
                                    std::string_view hint, std::string_view skipped) {
  static constexpr std::string_view kTemplates[] = {
      "\\bfn\\s+{}\\b",    "\\bstruct\\s+{}\\b", "\\benum\\s+{}\\b",     "\\btrait\\s+{}\\b",
      "\\btype\\s+{}\\b",  "\\bclass\\s+{}\\b",  "\\bfunction\\s+{}\\b", "\\bdef\\s+{}\\b",
      "\\bconst\\s+{}\\b", "\\blet\\s+{}\\b"};
  class Collect final : public LineSink {
   public:
    Collect(std::vector<std::string>& lines, std::string_view rel) : lines_(lines), rel_(rel) {}
    bool on_line(std::uint64_t number, std::string_view line) override {
      if (lines_.size() >= 20) return false;
      lines_.emplace_back();
      append_match_line(lines_.back(), rel_, number, line);
      return true;
    }

   private:
    std::vector<std::string>& lines_;
    std::string_view rel_;
  };
  const auto files = testing::walked_files(ws);
  std::vector<std::string> lines;
  for (const auto t : kTemplates) {
    const auto regex = LineRegex::compile(fmt::format(fmt::runtime(t), symbol));
    if (!regex) continue;
    LineSearcher searcher(*regex);
    for (const auto& rel : files) {
      if (rel.find(hint) == std::string::npos || rel == skipped) continue;
      Collect sink(lines, rel);
      searcher.search_bytes_by_line(testsupport::read_file(ws / rel), sink);
    }
  }
  if (lines.empty()) return fmt::format("No definition found for `{}`.", symbol);
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// Where two answers part, for a message that stays short when a file holds a line of MiBs.
std::string first_difference(std::string_view got, std::string_view expected) {
  const auto [a, b] = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
  const auto at = static_cast<std::size_t>(a - got.begin());
  const std::size_t from = at < 80 ? 0 : at - 80;
  return fmt::format("sizes {} and {}, first difference at {}:\n got: {:?}\n expected: {:?}",
                     got.size(), expected.size(), at, got.substr(from, 160),
                     expected.substr(from, 160));
}

// The text as a UTF-16 file with its byte-order mark (ASCII and two-byte UTF-8 only).
std::string utf16_file(std::string_view text, bool big_endian) {
  std::string out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto unit = static_cast<unsigned>(static_cast<unsigned char>(text[i]));
    if (unit >= 0xC0) unit = (unit & 0x1F) << 6 | (static_cast<unsigned char>(text[++i]) & 0x3F);
    const char high = static_cast<char>(unit >> 8);
    const char low = static_cast<char>(unit & 0xFF);
    out += big_endian ? high : low;
    out += big_endian ? low : high;
  }
  return out;
}

// Lines that match no template, one, or several, for the symbols the test tries.
constexpr std::string_view kLines[] = {
    "fn foo() {}", "pub struct foo;", "enum foo { A }", "trait foo {}", "type foo = u8;",
    "class foo:", "function foo() {}", "    def foo(self):", "const foo = 1;", "let foo = 2;",
    "fn foo() {} // let foo", "class foo(struct foo)", "fn foobar()", "let\tfoo\r", "fn Foo()",
    "nothing here", "", "caf\xc3\xa9 fn foo  ", "fn fo", "fn f\xc3\xa9o",
    "foo = fn foo(foo) // struct foo", "// a comment: let foo", "xfoo fn foofoo foo_ struct",
    "fn\xc2\xa0"
    "foo",
    "fn oo foo", "foo",
    // what one look before the word lets pass or not
    "undef foo", "return foo", "\vfn\v\ffoo",
    "\xc3\xa9"
    "fn foo",
    "fn \xe3\x80\x80"
    "foo",
    "type\xc2\x85"
    "foo",
    "fn\x1f foo", "let  \t foo foo", "x  foo; fnfoo deffoo cons foo", "class\xe2\x80\x83 foo"};
constexpr std::string_view kNotUtf8 = "\xff fn foo \xfe";
constexpr std::size_t kBlock = 1024 * 1024;

// A file of several blocks: sparse definitions among filler, one that spans the first block's
// end, and one line longer than a block.
std::string large_file(std::mt19937& rng, bool utf8_mark) {
  std::string text = utf8_mark ? "\xEF\xBB\xBF" : "";
  const auto some_lines = [&](std::size_t until) {
    while (text.size() < until) {
      if (rng() % 1500 == 0) {
        text += kLines[rng() % std::size(kLines)];
      } else {
        text.append(20 + rng() % 150, static_cast<char>('a' + rng() % 5));
      }
      text += '\n';
    }
  };
  some_lines(kBlock - 300);
  text.append(kBlock - 6 - text.size() - 1, 'x');
  text += "\nfn foo() {} // let foo\n";
  some_lines(kBlock + kBlock / 2);
  text.append(kBlock + rng() % (2 * kBlock), 'y');
  text += rng() % 2 == 0 ? " let foo\n" : "\n";
  some_lines(text.size() + kBlock / 2 + rng() % kBlock);
  text += "const foo";  // no "\n" at the end
  return text;
}

// Reading each file once for all the templates must answer exactly what searching it once per
// template answers: on random trees of small files in every encoding, lines that match several
// templates or hold the symbol without matching any, more than 20 matches, files over several
// blocks, and a file swapped for a FIFO as it is about to be opened, which is passed over
// without waiting on it.
TEST_F(DefinitionToolTest, OneReadAnswersAsOneSearchPerTemplate) {
  const support::ScopeExit no_hook([] { set_search_open_hook({}); });
  std::mt19937 rng(11);
  const char* const folders[] = {"", "a", "a/b", "z"};
  const char* const hints[] = {"", "", "a/", "z", ".rs"};
  for (int tree = 0; tree < 48; ++tree) {
    SCOPED_TRACE(fmt::format("tree {}", tree));
    fs::remove_all(ws_);
    fs::create_directories(ws_);
    std::vector<std::string> names;
    for (int f = 0, files = 1 + static_cast<int>(rng() % 6); f < files; ++f) {
      std::string text;
      for (int n = static_cast<int>(rng() % 16); n > 0; --n) {
        text += kLines[rng() % std::size(kLines)];
        text += '\n';
      }
      if (rng() % 3 == 0 && !text.empty()) text.pop_back();  // no "\n" after the last line
      const int kind = static_cast<int>(rng() % 8);
      if (kind == 0) text = "\xEF\xBB\xBF" + text;
      if (kind == 1 || kind == 2) text = utf16_file(text, kind == 2);
      if (kind == 3) text += std::string(kNotUtf8) + "\nlet foo";
      const std::string name = fmt::format("{}/f{}.{}", folders[rng() % std::size(folders)], f,
                                           rng() % 2 == 0 ? "rs" : "py");
      touch(ws_ / name.substr(name.starts_with('/') ? 1 : 0), text);
      names.push_back(name.substr(name.starts_with('/') ? 1 : 0));
    }
    const bool large = tree % 12 == 5;
    if (large) touch(ws_ / "a" / "large.rs", large_file(rng, tree % 24 == 5));
    std::string swapped;
    if (tree % 4 == 1) {
      swapped = names[rng() % names.size()];
      set_search_open_hook([&](int dir, const char* name) {
        if (fs::path(swapped).filename() != name) return;
        ASSERT_EQ(::unlinkat(dir, name, 0), 0);
        ASSERT_EQ(::mkfifoat(dir, name, 0600), 0);
      });
    }
    // Plain words are looked for once and their lines tried against the templates; the
    // other symbols are patterns, searched template by template. A pattern searched alone
    // need not find the lines its template finds: "(*COMMIT)foo" gives up at the first "f".
    std::vector<std::string_view> symbols = {"foo", "", "fo+"};
    if (!large) {
      symbols = {"foo", "Foo", "oo",  "f\xc3\xa9o",                            // words
                 "fo+", "",    "f.o", "foo(",       "fo|oo", "(*COMMIT)foo"};  // patterns
    }
    for (const auto symbol : symbols) {
      const std::string hint = hints[rng() % std::size(hints)];
      SCOPED_TRACE(fmt::format("symbol {:?} hint {:?} swapped {:?}", symbol, hint, swapped));
      const std::string expected = one_search_per_template(ws_, symbol, hint, swapped);
      const auto got = testing::answers_at_once(
          [&] {
            return define({{"symbol", symbol}, {"path", hint}});
          },
          {ws_ / swapped});
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_TRUE(got->content == expected) << first_difference(got->content, expected);
      if (!swapped.empty()) {  // the FIFO goes back to a file for the next call
        fs::remove(ws_ / swapped);
        touch(ws_ / swapped, "fn foo() { never read }\n");
      }
    }
    set_search_open_hook({});
  }
}

// The ignore files are read and judged once a call, so what they leave out is said once.
TEST_F(DefinitionToolTest, IgnoreRulesAreJudgedOnceACall) {
  testsupport::LogCapture log("kavro_tools=warn");
  fs::create_directory(ws_ / ".git");
  std::string rules = "x.rs\n";
  for (std::size_t i = 0; i <= kWildcardRulesPerEntry; ++i) rules += fmt::format("*Zq{}*\n", i);
  touch(ws_ / ".gitignore", rules);
  touch(ws_ / "a.rs", "fn foo() {}\nlet foo = 1;\n");
  touch(ws_ / "x.rs", "fn foo() {}\n");
  EXPECT_EQ(define_ok({{"symbol", "foo"}}), "a.rs:1:fn foo() {}\na.rs:2:let foo = 1;");
  EXPECT_EQ(log.lines_with("wildcard rules").size(), 1u) << log.text();
}

TEST_F(DefinitionToolTest, EmptySymbolListsKeywordLines) {
  touch(ws_ / "a.py", "class App:\n    x = 1\n");
  touch(ws_ / "b.rs", "fn main() {\n}\n");
  EXPECT_EQ(define_ok({{"symbol", ""}}), "b.rs:1:fn main() {\na.py:1:class App:");
}

TEST_F(DefinitionToolTest, PathHintFiltersByRelativePathText) {
  touch(ws_ / "pkg" / "core" / "src" / "lib.rs", "fn run() {}\n");
  touch(ws_ / "src2" / "lib.rs", "fn run() {}\n");
  EXPECT_EQ(define_ok({{"symbol", "run"}, {"path", "src/"}}), "pkg/core/src/lib.rs:1:fn run() {}");
  EXPECT_EQ(define_ok({{"symbol", "run"}, {"path", "SRC/"}}), "No definition found for `run`.");
  // A hint naming a place outside the workspace matches no relative path and reads nothing
  // there: only workspace files are ever opened.
  touch(root() / "outside.rs", "fn run() {}\n");
  for (const char* hint : {"/etc/passwd", "../outside.rs", root().c_str()}) {
    EXPECT_EQ(define_ok({{"symbol", "run"}, {"path", hint}}), "No definition found for `run`.");
  }
  // An empty hint, or one that is not a string, passes every file.
  const auto all = define_ok({{"symbol", "run"}});
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1);
  EXPECT_EQ(define_ok({{"symbol", "run"}, {"path", ""}}), all);
  EXPECT_EQ(define_ok({{"symbol", "run"}, {"path", 1}}), all);
}

TEST_F(DefinitionToolTest, Errors) {
  const auto missing = define({{"symbol", 7}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "invalid arguments: missing symbol");
  std::filesystem::create_directories(ws_ / "locked");
  testing::lock(ws_ / "locked");
  EXPECT_EXIT(
      {
        testing::drop_permission_override();
        testing::exit_with(define({{"symbol", "x"}}));
      },
      ::testing::ExitedWithCode(0), "IO error: .*/locked: Permission denied \\(os error 13\\)\n$");
}

}  // namespace
}  // namespace kavro::tools
