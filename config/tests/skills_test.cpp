// Skill discovery over real folders in a temporary HOME and project.
#include "kavro/config/skills.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string_view>
#include <utility>

#include "kavro/support/regular_file.hpp"
#include "kavro/support/utf8.hpp"
#include "kavro/testsupport/log_capture.hpp"
#include "kavro/testsupport/temp_env.hpp"
#include "skill_front_matter.hpp"

namespace kavro::config {
namespace {

namespace fs = std::filesystem;
using testsupport::write_file;

// Every test starts with a project folder that holds .git and is set as the project root. The four
// helpers name the folders searched: two per-user folders under home() and two in the project.
class SkillsTest : public testsupport::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    fs::create_directories(project() / ".git");
    loaded_.project_root = project();
  }
  fs::path project() const { return root() / "project"; }
  fs::path user_cursor() const { return home() / ".cursor" / "skills"; }
  fs::path user_config() const { return home() / ".config" / "kavro" / "skills"; }
  fs::path project_cursor() const { return project() / ".cursor" / "skills"; }
  fs::path project_kavro() const { return project() / ".kavro" / "skills"; }

  // Passed to discover_skills. Only project_root is set here, so discovery depends on that and on
  // HOME.
  LoadedConfig loaded_;
};

// Skill names in list order, so a whole discovery result can be compared at once.
std::vector<std::string> names(const std::vector<Skill>& skills) {
  std::vector<std::string> out;
  for (const auto& s : skills) out.push_back(s.name);
  return out;
}

// With no skill folders, discovery finds nothing, and the prompt section is the empty string, not
// a heading without entries.
TEST_F(SkillsTest, NoFoldersGiveNoSkillsAndNoSection) {
  const auto skills = discover_skills(loaded_);
  EXPECT_TRUE(skills.empty());
  EXPECT_EQ(skills_prompt_section(skills), "");
}

TEST_F(SkillsTest, LaterFoldersReplaceEarlierOnesAndTheListIsSortedByBytes) {
  write_file(user_cursor() / "deploy" / "SKILL.md", "user cursor deploy");
  write_file(user_cursor() / "only-cursor" / "SKILL.md", "x");
  write_file(user_config() / "review" / "SKILL.md", "user config review");
  write_file(project_cursor() / "review" / "SKILL.md", "project cursor review");
  write_file(project_kavro() / "deploy" / "SKILL.md", "project deploy");
  write_file(project_kavro() / "alpha" / "SKILL.md", "x");
  // Its front matter names it "Alpha", so that name, not the folder, is listed and sorted.
  write_file(project_kavro() / "Alpha2" / "SKILL.md", "---\nname: Alpha\n---\nx");
  write_file(project_kavro() / "alphabet" / "SKILL.md", "x");

  // Folders are read in the order user cursor, user config, project cursor, project kavro. A later
  // folder's skill with the same name replaces the earlier one. Byte order puts "Alpha" before
  // "alpha", since upper-case letters sort first, and "alpha" before its extension "alphabet".
  const auto skills = discover_skills(loaded_);
  EXPECT_EQ(names(skills), (std::vector<std::string>{"Alpha", "alpha", "alphabet", "deploy",
                                                     "only-cursor", "review"}));
  const auto* deploy = find_skill(skills, "deploy");
  ASSERT_NE(deploy, nullptr);
  EXPECT_EQ(deploy->source, SkillSource::kProject);
  EXPECT_EQ(deploy->path, project_kavro() / "deploy" / "SKILL.md");
  // With no front matter, the description is the first body line.
  EXPECT_EQ(deploy->description, "project deploy");
  const auto* review = find_skill(skills, "review");
  ASSERT_NE(review, nullptr);
  EXPECT_EQ(review->source, SkillSource::kProjectCursor);
  EXPECT_EQ(find_skill(skills, "only-cursor")->source, SkillSource::kUserCursor);

  // Without a project root only the two per-user folders count.
  loaded_.project_root.reset();
  // Now deploy comes from the user cursor folder and review from the user config folder, the only
  // folders still searched.
  const auto user_only = discover_skills(loaded_);
  EXPECT_EQ(names(user_only), (std::vector<std::string>{"deploy", "only-cursor", "review"}));
  EXPECT_EQ(find_skill(user_only, "deploy")->source, SkillSource::kUserCursor);
  EXPECT_EQ(find_skill(user_only, "review")->source, SkillSource::kUserConfig);
}

TEST_F(SkillsTest, FrontMatterNameDescriptionAndBody) {
  // 250 plain bytes, above the 200-character cut.
  const std::string long_line(250, 'x');
  std::string accents;
  for (int i = 0; i < 250; ++i) accents += "\xC3\xA9";  // é
  // 300 characters, used to show that a front-matter description is never cut.
  const std::string long_front(300, 'd');
  struct Case {
    const char* what;
    std::string text;
    std::string name;  // "" means the folder name
    std::string description;
    std::string body;
  };
  // The front matter must open and close with dashes, or the whole text is body. Leading
  // byte-order marks are dropped. Keys are lower-case, may be indented, and need the colon right
  // after the key. Values are trimmed, a quoted value keeps its inner spaces, and the last
  // non-empty value wins. Without a description, the first body line that is not a heading or
  // blank is used, cut to 200 characters. The 250 two-byte accents become 400 bytes. Failing all
  // that, a fixed sentence is used.
  const Case cases[] = {
      {"empty front matter", "---\n---\nbody line\n", "", "body line", "body line"},
      {"no closing line", "---\nname: x\n", "", "---", "---\nname: x"},
      {"byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF---\nname: bom\n---\nB", "bom", "B", "B"},
      {"no space after the colon", "---\nname:tight\n---\nB", "tight", "B", "B"},
      {"indented key", "---\n   name: indented  \n---\nB", "indented", "B", "B"},
      {"capitalised key", "---\nName: cap\n---\nB", "", "B", "B"},
      {"space before the colon", "---\nname : sp\n---\nB", "", "B", "B"},
      {"double quotes inside single", "---\nname: '\"q\"'\n---\nB", "\"q\"", "B", "B"},
      {"only quotes", "---\nname: \"'\"\n---\nB", "", "B", "B"},
      {"spaces inside quotes", "---\nname: \" sp \"\n---\nB", " sp ", "B", "B"},
      {"last non-empty name wins", "---\nname: a\nname: b\nname:\n---\nB", "b", "B", "B"},
      {"empty description after a real one", "---\ndescription: d\ndescription: \n---\nB", "", "B",
       "B"},
      {"description from front matter", "---\ndescription: 'Does things'\n---\nB", "",
       "Does things", "B"},
      {"headings and blank lines skipped", "---\n---\n\n# Title\n#tag\n\n   Real text  \nmore", "",
       "Real text", "# Title\n#tag\n\n   Real text  \nmore"},
      {"text after the closing dashes", "---\nname: n\n--- tail\nbody", "n", "tail", "tail\nbody"},
      {"carriage returns", "---\r\nname: crlf\r\n---\r\nBody\r\n", "crlf", "Body", "Body"},
      {"no front matter", "# Heading\nText\n", "", "Text", "# Heading\nText"},
      {"nothing usable", "# Only a heading\n", "", "Specialized agent instructions.",
       "# Only a heading"},
      {"long body line is cut", long_line, "", std::string(200, 'x'), long_line},
      {"cut never splits a character", accents, "", accents.substr(0, 400), accents},
      {"front-matter description is never cut", "---\ndescription: " + long_front + "\n---\n", "",
       long_front, ""},
  };
  // Numbers the folders so each case has its own folder name, which becomes the expected name when
  // the front matter gives none.
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = "skill" + std::to_string(i++);
    const fs::path dir = project_kavro() / folder;
    write_file(dir / "SKILL.md", c.text);
    const auto skills = discover_skills(loaded_);
    ASSERT_EQ(skills.size(), 1u);
    EXPECT_EQ(skills[0].name, c.name.empty() ? folder : c.name);
    EXPECT_EQ(skills[0].description, c.description);
    auto body = skills[0].read_body();
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body, c.body);
    // Removed so the next case's discovery finds exactly one skill.
    fs::remove_all(dir);
  }
}

// A skill is a direct subfolder of a skills folder, hidden ones included, or a link to such a
// folder inside the project. It must hold a regular SKILL.md with valid text. Left out are a
// dangling link, a SKILL.md that is a folder, one with the byte \xff, a folder without SKILL.md, a
// SKILL.md lying directly in the skills folder, and anything two levels down.
TEST_F(SkillsTest, WhichEntriesCount) {
  const fs::path elsewhere = project() / "shared";  // a link within the project counts
  write_file(elsewhere / "linked" / "SKILL.md", "through a link");
  fs::create_directories(project_kavro());
  fs::create_directory_symlink(elsewhere / "linked", project_kavro() / "linked");
  fs::create_directory_symlink(root() / "missing", project_kavro() / "broken");
  write_file(project_kavro() / ".hidden" / "SKILL.md", "hidden");
  fs::create_directories(project_kavro() / "dir-as-file" / "SKILL.md");
  write_file(project_kavro() / "bad-utf8" / "SKILL.md", "bad \xff bytes");
  write_file(project_kavro() / "no-file" / "README.md", "x");
  write_file(project_kavro() / "SKILL.md", "a file lying in the folder itself");
  write_file(project_kavro() / "deep" / "nested" / "SKILL.md", "only one level is searched");

  const auto skills = discover_skills(loaded_);
  // ".hidden" sorts first because '.' comes before any letter.
  EXPECT_EQ(names(skills), (std::vector<std::string>{".hidden", "linked"}));
  EXPECT_EQ(skills[1].description, "through a link");

  // A skills "folder" that is a file is passed over too.
  fs::remove_all(project_kavro());
  // The skills path now exists but is a regular file.
  write_file(project_kavro(), "not a folder");
  EXPECT_TRUE(discover_skills(loaded_).empty());
}

// The query is trimmed and compared to names, then to folder names, ignoring case only for ASCII
// letters. The first match in list order is returned. Empty or blank queries match nothing.
TEST_F(SkillsTest, FindSkillByNameThenFolderIgnoringAsciiCase) {
  write_file(project_kavro() / "folder-one" / "SKILL.md", "---\nname: Pretty Name\n---\nx");
  write_file(project_kavro() / "Upper" / "SKILL.md", "---\nname: Deploy\n---\nx");
  write_file(project_kavro() / "lower" / "SKILL.md", "---\nname: deploy\n---\nx");
  write_file(project_kavro() / "accent" / "SKILL.md", "---\nname: \xC3\xA9t\xC3\xA9\n---\nx");
  const auto skills = discover_skills(loaded_);
  struct Case {
    const char* query;
    const char* found;  // nullptr: nothing
  };
  const Case cases[] = {
      {"  pretty NAME  ", "Pretty Name"},
      {"FOLDER-ONE", "Pretty Name"},
      {"DEPLOY", "Deploy"},  // both match; the list order puts the upper-case one first
      {"deploy", "Deploy"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"\xC3\x89T\xC3\x89", nullptr},  // accented letters keep their case
      {"", nullptr},
      {"   ", nullptr},
      {"nothing", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // "DEPLOY" matches both "Deploy" and "deploy". "Deploy" sorts first by bytes and is returned.
    const Skill* s = find_skill(skills, c.query);
    if (c.found == nullptr) {
      EXPECT_EQ(s, nullptr);
    } else {
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->name, c.found);
    }
  }
}

// read_body reads the file on every call instead of keeping what discovery saw. Edits made after
// discovery show up, and errors reflect the file's current state.
TEST_F(SkillsTest, ReadBodyReadsTheFileAgain) {
  const fs::path file = project_kavro() / "s" / "SKILL.md";
  write_file(file, "---\nname: s\n---\nfirst\n");
  const auto skills = discover_skills(loaded_);
  ASSERT_EQ(skills.size(), 1u);
  EXPECT_EQ(skills[0].read_body().value_or("?"), "first");
  // The body is trimmed of surrounding blank lines and spaces, giving "second".
  write_file(file, "---\nname: s\n---\n\n  second  \n");
  EXPECT_EQ(skills[0].read_body().value_or("?"), "second");
  // Invalid bytes and a missing file are reported as std::errc values.
  write_file(file, "bad \xff");
  ASSERT_FALSE(skills[0].read_body().has_value());
  EXPECT_EQ(skills[0].read_body().error(), std::errc::illegal_byte_sequence);
  fs::remove(file);
  ASSERT_FALSE(skills[0].read_body().has_value());
  EXPECT_EQ(skills[0].read_body().error(), std::errc::no_such_file_or_directory);
}

// A project's skills go to the model without a tool's approval, so a project skill is one only
// where its SKILL.md resolves inside the project; the user's own may link anywhere.
TEST_F(SkillsTest, ProjectSkillsLinkedOutsideTheProjectAreLeftOut) {
  const fs::path outside = root() / "outside";
  write_file(outside / "secret" / "SKILL.md", "---\nname: secret\n---\nSECRET");
  write_file(project() / "docs" / "shared.md", "---\nname: shared\n---\nshared body");
  fs::create_directories(project_kavro());
  fs::create_directories(project_cursor() / "abs");
  fs::create_directories(project_kavro() / "env");
  fs::create_directories(project_kavro() / "shared");
  fs::create_directories(user_config());
  // A whole project skill folder linked outside the project is left out.
  fs::create_symlink(outside / "secret", project_kavro() / "folder-out");
  // A project SKILL.md that is itself a link to a file outside is left out.
  fs::create_symlink(outside / "secret" / "SKILL.md", project_cursor() / "abs" / "SKILL.md");
  // A link to a system file outside the project is left out.
  fs::create_symlink("/proc/self/environ", project_kavro() / "env" / "SKILL.md");
  // A relative link that resolves to project/docs/shared.md stays inside the project, so it is
  // kept under its front-matter name "shared".
  fs::create_symlink("../../../docs/shared.md", project_kavro() / "shared" / "SKILL.md");
  // A per-user skill may link anywhere, so it is listed as "secret".
  fs::create_symlink(outside / "secret", user_config() / "mine");
  write_file(project_kavro() / "huge" / "SKILL.md", "");
  // 5 MiB, above the 4 MiB limit named in the warning text below, so this project skill is left
  // out.
  fs::resize_file(project_kavro() / "huge" / "SKILL.md", std::uintmax_t{5} << 20);

  auto skills = discover_skills(loaded_);
  // Only the per-user link and the in-project link remain.
  EXPECT_EQ(names(skills), (std::vector<std::string>{"secret", "shared"}));
  const Skill* shared = find_skill(skills, "shared");
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared->read_body().value_or("?"), "shared body");
  const Skill* mine = find_skill(skills, "secret");
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(mine->source, SkillSource::kUserConfig);
  EXPECT_EQ(mine->read_body().value_or("?"), "SECRET");

  // Swapped for a link outside after discovery: reading the body refuses it.
  fs::remove(project_kavro() / "shared" / "SKILL.md");
  // The link is swapped after discovery, so the checks made at discovery no longer hold.
  fs::create_symlink(outside / "secret" / "SKILL.md", project_kavro() / "shared" / "SKILL.md");
  ASSERT_FALSE(shared->read_body().has_value());
  // read_body checks the link again and refuses it with a FileRefusal value instead of a
  // std::errc.
  EXPECT_EQ(shared->read_body().error(), support::FileRefusal::kOutsideRoot);
}

// Every discovery reads the folders again (each read_skill call does one): a refused skill is
// named once per run, not once per discovery, and each refused file gets its own line.
TEST_F(SkillsTest, ARefusedSkillIsNamedOnceHoweverOftenSkillsAreFound) {
  write_file(root() / "outside" / "SKILL.md", "SECRET");
  fs::create_directories(project_kavro() / "out");
  fs::create_symlink(root() / "outside" / "SKILL.md", project_kavro() / "out" / "SKILL.md");
  write_file(project_cursor() / "huge" / "SKILL.md", "");
  fs::resize_file(project_cursor() / "huge" / "SKILL.md", std::uintmax_t{5} << 20);
  // Placed inside the project's .git folder and reached below through a relative link. Although it
  // is inside the project, it is refused.
  write_file(project() / ".git" / "config", "---\nname: token\n---\nTOKEN");
  fs::create_directories(project_kavro() / "git");
  fs::create_symlink("../../../.git/config", project_kavro() / "git" / "SKILL.md");

  // Captures warnings from kavro_config made while it is alive.
  testsupport::LogCapture log("kavro_config=warn");
  // Three discoveries, each of which must find nothing, while the warnings are still limited to
  // one per file.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(discover_skills(loaded_).empty());
  const std::pair<fs::path, std::string_view> refused[] = {
      {project_kavro() / "out" / "SKILL.md", "the file's link leads outside the project"},
      {project_kavro() / "git" / "SKILL.md",
       "the file's link leads into a .git folder in the project"},
      {project_cursor() / "huge" / "SKILL.md", "the file is larger than 4 MiB"}};
  // Three refused files give three warning lines in total across the three runs.
  EXPECT_EQ(log.lines_with("file left out").size(), 3u) << log.text();
  for (const auto& [file, reason] : refused) {
    const auto lines = log.lines_with(file.string());
    ASSERT_EQ(lines.size(), 1u) << log.text();
    EXPECT_NE(lines[0].find(
                  fmt::format("file left out what=skill path={} reason={}", file.string(), reason)),
              std::string::npos)
        << lines[0];
  }
}

// With the home folder as the project root, ~/.cursor/skills is the project's .cursor/skills
// too: its skills are the user's, may link anywhere and are not warned about. The project's own
// .kavro/skills is still the project's. The project root is resolved and HOME is not, so HOME
// may name the same folder through a link.
TEST_F(SkillsTest, WithHomeAsTheProjectRootTheUsersSkillsStayTheUsers) {
  fs::create_directories(home() / ".git");
  // The root is canonical, while HOME is set below both directly and through a link, so the home
  // folder must match the root after resolution.
  loaded_.project_root = fs::canonical(home());
  write_file(root() / "shared" / "mine" / "SKILL.md", "---\nname: mine\n---\nMINE");
  fs::create_directories(user_cursor());
  fs::create_symlink(root() / "shared" / "mine", user_cursor() / "mine");
  write_file(user_cursor() / "plain" / "SKILL.md", "plain");
  write_file(home() / ".kavro" / "skills" / "proj" / "SKILL.md", "proj");
  // A second name for the home folder, used as HOME in the second pass.
  fs::create_symlink(home(), root() / "home-link");

  for (const fs::path& named : {home(), root() / "home-link"}) {
    SCOPED_TRACE("HOME=" + named.string());
    set_env("HOME", named.string());
    testsupport::LogCapture log("kavro_config=warn");
    const auto skills = discover_skills(loaded_);
    // "mine" links outside yet is kept, because ~/.cursor/skills counts as the user's folder.
    // "proj", found in the home's .kavro/skills, stays a project skill.
    EXPECT_EQ(names(skills), (std::vector<std::string>{"mine", "plain", "proj"}));
    const Skill* mine = find_skill(skills, "mine");
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(mine->source, SkillSource::kUserCursor);
    EXPECT_EQ(mine->read_body().value_or("?"), "MINE");
    EXPECT_EQ(find_skill(skills, "plain")->source, SkillSource::kUserCursor);
    EXPECT_EQ(find_skill(skills, "proj")->source, SkillSource::kProject);
    // No warnings are logged in either pass.
    EXPECT_EQ(log.text(), "");
  }
}

TEST_F(SkillsTest, PromptSectionText) {
  const std::string sentence =
      "Specialized instructions live in skill files. When a user task matches a skill "
      "description, call the `read_skill` tool with the skill name before proceeding.";
  // The fixed sentence is 157 bytes.
  EXPECT_EQ(sentence.size(), 157u);
  // Fields in order: name, description, path, source, and a last member left empty.
  const std::vector<Skill> skills{{"a", "does *a*", "/x/a/SKILL.md", SkillSource::kProject, {}},
                                  {"b_2", "", "/x/b/SKILL.md", SkillSource::kUserCursor, {}}};
  // A heading, the sentence, a blank line, then one "- **name**: description" line per skill in
  // the given order. Lines are joined without a trailing newline, and description text passes
  // through unchanged, even when empty.
  EXPECT_EQ(skills_prompt_section(skills),
            "## Available skills\n" + sentence + "\n\n- **a**: does *a*\n- **b_2**: ");
}

TEST(SplitFrontMatterTest, ViewsIntoTheText) {
  // The opening line's remaining "x" belongs to the front matter. The closing "----" is "---" plus
  // one dash, which starts the body.
  const std::string text = "---x\nname: n\n----\n\n\nbody";
  const auto split = detail::split_front_matter(text);
  ASSERT_TRUE(split.front_matter.has_value());
  EXPECT_EQ(*split.front_matter, "x\nname: n");
  // Blank lines inside the body are kept in the split.
  EXPECT_EQ(split.body, "-\n\n\nbody");
  // The body is a view into text. It starts at offset 16: "---x\n" takes 5 bytes, "name: n\n"
  // takes 8, and "---" takes 3.
  EXPECT_EQ(split.body.data(), text.data() + 16);
}

}  // namespace
}  // namespace kavro::config
