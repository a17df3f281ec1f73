// read_skill against real skill folders under a temporary home and project.
#include <gtest/gtest.h>

#include "kavro/config/load.hpp"
#include "kavro/testsupport/temp_env.hpp"
#include "kavro/tools/builtin.hpp"

namespace kavro::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::write_file;

// Builds the project folder from the canonical form of the temporary root, so the configuration's
// cwd, its project root and the context's workspace all name one resolved folder; no other
// configuration is loaded.
class ReadSkillTest : public testsupport::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    project_ = fs::canonical(root()) / "project";
    fs::create_directories(project_);
    auto loaded = std::make_shared<config::LoadedConfig>();
    loaded->cwd = project_;
    loaded->project_root = project_;
    ctx_.workspace = project_;
    ctx_.config = loaded;
  }
  // Runs the tool with a default stop token, so no call here can be cancelled.
  std::expected<ToolOutput, ToolError> call(const json& args) {
    return tool_->execute(args, ctx_, {});
  }

  fs::path project_;
  ToolContext ctx_;
  std::unique_ptr<Tool> tool_ = make_read_skill_tool();
};

// With no skill folders, the unknown name is echoed exactly as given, spaces included. A missing
// name and a non-string name such as 3 give the same "missing name" error.
TEST_F(ReadSkillTest, NoSkillsAtAll) {
  auto result = call({{"name", " Deploy "}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "invalid arguments: unknown skill ' Deploy '");
  for (const json& args : {json::object(), json({{"name", 3}})}) {
    auto missing = call(args);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "invalid arguments: missing name");
  }
}

// The project skill's front matter names it Deploy, so both "dEPLOY" and its folder name
// "Deploy-Folder" find it regardless of case. Its body loses the surrounding blank lines and
// indentation. The home skill has no front matter and is listed under its folder name, "lint".
TEST_F(ReadSkillTest, FindsByNameIgnoringCaseAndListsAvailableOnes) {
  write_file(project_ / ".kavro/skills/deploy-folder/SKILL.md",
             "---\nname: Deploy\ndescription: Ship it\n---\n\n  Run the release script.\n\n");
  write_file(home() / ".cursor/skills/lint/SKILL.md", "Use the linter.\n");

  auto by_name = call({{"name", "dEPLOY"}});
  ASSERT_TRUE(by_name) << by_name.error().message();
  EXPECT_EQ(by_name->content, "# Skill: Deploy\n\nRun the release script.");
  EXPECT_FALSE(by_name->is_error);

  auto by_folder = call({{"name", "Deploy-Folder"}});
  ASSERT_TRUE(by_folder);
  EXPECT_EQ(by_folder->content, "# Skill: Deploy\n\nRun the release script.");

  auto unknown = call({{"name", "nope"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "invalid arguments: unknown skill 'nope'; available: Deploy, lint");
}

}  // namespace
}  // namespace kavro::tools
