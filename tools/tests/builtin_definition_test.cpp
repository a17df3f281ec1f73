// The definition tool as the model calls it, on a small workspace of several languages.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kavro/testsupport/log_capture.hpp"
#include "kavro/tools/builtin.hpp"
#include "search_fixture.hpp"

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
