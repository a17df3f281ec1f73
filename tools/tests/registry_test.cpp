// The registry's look-up, the model's tool list and the dispatch with approval.
#include "kavro/tools/registry.hpp"

#include <gtest/gtest.h>

#include "kavro/testsupport/temp_env.hpp"
#include "kavro/tools/approval.hpp"
#include "kavro/tools/builtin.hpp"

namespace kavro::tools {
namespace {

using nlohmann::json;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

class FakeTool final : public Tool {
 public:
  FakeTool(std::string name, std::string reply, bool approval = false, int* runs = nullptr)
      : name_(std::move(name)), reply_(std::move(reply)), approval_(approval), runs_(runs) {}
  std::string name() const override { return name_; }
  std::string description() const override { return "fake " + reply_; }
  // The reply is put into the schema so that entries with the same name stay distinguishable in
  // definitions().
  nlohmann::json parameters() const override { return {{"type", "object"}, {"tag", reply_}}; }
  bool requires_approval() const override { return approval_; }
  std::expected<ToolOutput, ToolError> execute(const json& args, const ToolContext&,
                                               std::stop_token) const override {
    // runs_ is optional: a null pointer means calls are not counted.
    if (runs_ != nullptr) ++*runs_;
    return ToolOutput{reply_ + args.dump(), false};
  }

 private:
  std::string name_, reply_;
  bool approval_;
  int* runs_;
};

// Approver that records every request's tool name and arguments in order and always gives the same
// answer.
class RecordingApprover final : public Approver {
 public:
  explicit RecordingApprover(bool answer) : answer_(answer) {}
  bool approve(std::string tool_name, json arguments, std::stop_token) override {
    asked.emplace_back(std::move(tool_name), std::move(arguments));
    return answer_;
  }
  std::vector<std::pair<std::string, json>> asked;

 private:
  bool answer_;
};

// Only io and json errors carry their text as a cause. io_errno turns an errno into the system
// text plus its number, e.g. ENOENT gives "(os error 2)".
TEST(ToolErrorTest, DisplayTextsAndCauses) {
  struct Case {
    ToolError error;
    std::string message;
    std::vector<std::string> causes;
  };
  const Case cases[] = {
      {ToolError::invalid_args("missing path"), "invalid arguments: missing path", {}},
      {ToolError::path_not_allowed("../x"), "path not allowed: ../x", {}},
      {ToolError::denied(), "tool execution denied by user", {}},
      {ToolError::io("boom"), "IO error: boom", {"boom"}},
      {ToolError::failed("foo", "unknown tool"), "tool foo failed: unknown tool", {}},
      {ToolError::json("bad"), "JSON error: bad", {"bad"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.causes(), c.causes);
  }
  EXPECT_EQ(ToolError::io_errno(ENOENT).message(),
            "IO error: No such file or directory (os error 2)");
  EXPECT_EQ(ToolError::failed("edit", "x").debug_string(),
            "Failed { name: \"edit\", message: \"x\" }");
}

// Look-up matches names exactly: different case or a trailing space finds nothing. A second tool
// with the same name loses to the first for get and execute, yet definitions() still lists both in
// registration order.
TEST(ToolRegistryTest, LookupIsExactAndFirstRegisteredWins) {
  ToolRegistry registry;
  registry.register_tool(std::make_unique<FakeTool>("read", "first"));
  registry.register_tool(std::make_unique<FakeTool>("read", "second"));
  EXPECT_EQ(registry.get("READ"), nullptr);
  EXPECT_EQ(registry.get("read "), nullptr);
  ASSERT_NE(registry.get("read"), nullptr);
  EXPECT_EQ(registry.get("read")->description(), "fake first");

  const auto defs = registry.definitions();
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs[0].description, "fake first");
  EXPECT_EQ(defs[1].parameters, json({{"type", "object"}, {"tag", "second"}}));

  // A default context has no approver, which this unguarded fake never needs.
  ToolContext ctx;
  auto result = registry.execute("read", {{"a", 1}}, ctx);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->content, "first{\"a\":1}");
}

TEST(ToolRegistryTest, UnknownToolFails) {
  ToolRegistry registry;
  ToolContext ctx;
  auto result = registry.execute("foo", json::object(), ctx);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "tool foo failed: unknown tool");
}

// The guarded tool asks the approver once with its name and arguments; the refusal comes back as
// kDenied and the tool never runs. The unguarded tool runs without asking, so the request count
// stays at one.
TEST(ToolRegistryTest, DeniedCallNeverRunsAndUnguardedNeverAsks) {
  int guarded_runs = 0, open_runs = 0;
  ToolRegistry registry;
  registry.register_tool(std::make_unique<FakeTool>("guarded", "g", true, &guarded_runs));
  registry.register_tool(std::make_unique<FakeTool>("open", "o", false, &open_runs));
  auto approver = std::make_shared<RecordingApprover>(false);
  ToolContext ctx{.workspace = {}, .config = nullptr, .approver = approver};

  auto denied = registry.execute("guarded", {{"x", 1}}, ctx);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().kind(), ToolError::Kind::kDenied);
  EXPECT_EQ(guarded_runs, 0);
  ASSERT_EQ(approver->asked.size(), 1u);
  EXPECT_EQ(approver->asked[0].first, "guarded");
  EXPECT_EQ(approver->asked[0].second, json({{"x", 1}}));

  EXPECT_TRUE(registry.execute("open", json::object(), ctx));
  EXPECT_EQ(open_runs, 1);
  EXPECT_EQ(approver->asked.size(), 1u);

  // No approver at all: nobody can consent.
  ctx.approver = nullptr;
  // With a null approver, a guarded call fails and still never reaches the tool.
  EXPECT_FALSE(registry.execute("guarded", json::object(), ctx));
  EXPECT_EQ(guarded_runs, 0);
}

// With the real tools, edit needs approval, so the refusal stops it before the file is touched.
// read never asks: the only recorded request is the edit's.
TEST(ToolRegistryTest, DeniedEditLeavesFileUntouchedAndReadNeverAsks) {
  TempDir dir;
  write_file(dir.path() / "f.txt", "old\n");
  ToolRegistry registry;
  registry.register_tool(make_read_tool());
  registry.register_tool(make_edit_tool());
  auto approver = std::make_shared<RecordingApprover>(false);
  ToolContext ctx{.workspace = dir.path(), .config = nullptr, .approver = approver};

  auto edit = registry.execute(
      "edit", {{"path", "f.txt"}, {"old_string", "old"}, {"new_string", "new"}}, ctx);
  ASSERT_FALSE(edit);
  EXPECT_EQ(edit.error().message(), "tool execution denied by user");
  EXPECT_EQ(read_file(dir.path() / "f.txt"), "old\n");

  auto read = registry.execute("read", {{"path", "f.txt"}}, ctx);
  ASSERT_TRUE(read);
  // read numbers each line, right-aligned in six columns and followed by "|".
  EXPECT_EQ(read->content, "     1|old\n");
  EXPECT_EQ(approver->asked.size(), 1u);
}

}  // namespace
}  // namespace kavro::tools
