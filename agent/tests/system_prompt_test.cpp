// The system prompt: the fixed template, the project's instruction files and the skills
// section, as an agent builds them.
#include "kavro/agent/system_prompt.hpp"

#include "agent_fixture.hpp"
#include "kavro/support/regular_file.hpp"

namespace kavro::agent::testing {
namespace {

namespace fs = std::filesystem;

// Fills the four slots of the fixed template in order: working directory, instructions, skills,
// language. Only one "\n" separates the instructions slot from the skills slot, so a non-empty
// skills text must bring its own leading "\n\n", as the last test's does.
std::string expected_prompt(std::string_view cwd, std::string_view instructions,
                            std::string_view skills, std::string_view language) {
  // The template fixes "Operating system: linux", so these comparisons expect the prompt as built
  // on Linux.
  return fmt::format(
      "You are Kavro, an AI coding assistant running in the user's local terminal.\n\n"
      "## Capabilities\n- Read, write, and edit files; search the codebase; run shell commands\n"
      "- Working directory: {}\n- Operating system: linux\n\n## Project instructions\n{}\n{}\n\n"
      "## Tool usage\n- Read relevant files before editing code\n- Prefer specialized tools over "
      "shell for file operations\n- When using edit, ensure old_string matches exactly once\n- Do "
      "not make unrelated changes the user did not ask for\n- Use `read_skill` to load matching "
      "skills before specialized work\n\n## Output\n- Communicate with the user in {}\n- Be "
      "concise and actionable",
      cwd, instructions, skills, language);
}

class SystemPromptTest : public AgentTest {};

TEST_F(SystemPromptTest, TemplateWithoutProjectRootOrSkills) {
  // The configured language should land in the Output section; agents built without this setting
  // show "en-US", as the last test expects.
  config_.defaults.language = "zh-CN";
  auto cfg = loaded();
  // Passes an empty skills list, so the skills slot stays empty.
  const std::string prompt = build_system_prompt(*cfg, load_project_instructions(*cfg), {});
  EXPECT_EQ(prompt, expected_prompt(workspace_.string(), "", "", "zh-CN"));
  // With both slots empty, the "{}\n{}\n\n" of the template becomes four newlines in a row between
  // the two headings.
  EXPECT_NE(prompt.find("## Project instructions\n\n\n\n## Tool usage"), std::string::npos);

  // A working directory that is not UTF-8 is shown with the replacement character.
  auto odd = std::make_shared<config::LoadedConfig>(*cfg);
  // The literal is split because 'b' is a hex digit: written as one literal, "\xFFb" would be read
  // as a single escape and the path would have no 'b'.
  odd->cwd = fs::path(
      "/tmp/a\xFF"
      "b");
  // The expected side is split for the same reason; the three bytes are the UTF-8 form of U+FFFD,
  // the replacement character.
  EXPECT_EQ(build_system_prompt(*odd, "", {}), expected_prompt("/tmp/a\xEF\xBF\xBD"
                                                               "b",
                                                               "", "", "zh-CN"));
}

TEST_F(SystemPromptTest, ProjectInstructions) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // relative path, content
    std::vector<std::string> dirs;
    std::string expected;
  };
  const std::string bad_utf8 = "bad \xC3\x28";
  // Each section is a "### From `path`\n" or "### Rule `name`\n" header followed by the file's
  // text untouched (no trimming), and sections are joined by "\n\n". In the rules case, "B.md"
  // sorts before "a.md" because uppercase bytes come first; notes.txt, c.MD, the bare ".md", the
  // non-UTF-8 zz.md and the directory x.md are all skipped.
  const std::vector<Case> cases = {
      {"nothing there", {}, {}, ""},
      {".kavro/AGENTS.md wins over AGENTS.md",
       {{".kavro/AGENTS.md", "inner"}, {"AGENTS.md", "outer"}},
       {},
       "### From `.kavro/AGENTS.md`\ninner"},
      {"a .kavro/AGENTS.md that is not UTF-8 gives way to AGENTS.md",
       {{".kavro/AGENTS.md", bad_utf8}, {"AGENTS.md", "  outer, untrimmed\n\n"}},
       {},
       "### From `AGENTS.md`\n  outer, untrimmed\n\n"},
      {"a directory named AGENTS.md is not a file",
       {{"AGENTS.md", "outer"}},
       {".kavro/AGENTS.md"},
       "### From `AGENTS.md`\nouter"},
      {"rules in byte order of their names, only readable .md files",
       {{"AGENTS.md", "top"},
        {".kavro/rules/b.md", "b"},
        {".kavro/rules/a.md", "a"},
        {".kavro/rules/B.md", "B"},
        {".kavro/rules/notes.txt", "txt"},
        {".kavro/rules/c.MD", "upper"},
        {".kavro/rules/.md", "hidden"},
        {".kavro/rules/ab.md", "ab"},
        {".kavro/rules/zz.md", bad_utf8}},
       {".kavro/rules/x.md"},
       "### From `AGENTS.md`\ntop\n\n### Rule `B.md`\nB\n\n### Rule `a.md`\na\n\n"
       "### Rule `ab.md`\nab\n\n### Rule `b.md`\nb"},
      {"rules without any AGENTS.md",
       {{".kavro/rules/one.md", "1"}, {".kavro/rules/two.md", "2\n"}},
       {},
       "### Rule `one.md`\n1\n\n### Rule `two.md`\n2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh temporary project per case, so files from one case never reach the next.
    testsupport::TempDir project;
    for (const auto& [rel, content] : c.files)
      testsupport::write_file(project.path() / rel, content);
    for (const auto& d : c.dirs) fs::create_directories(project.path() / d);
    EXPECT_EQ(load_project_instructions(*loaded(project.path())), c.expected);
  }
  // Without a project path the fixture's default config has no instruction files written, so the
  // result is empty.
  EXPECT_EQ(load_project_instructions(*loaded()), "");
}

// Instruction files reach the model with no tool call and no approval: a cloned repository
// must not be able to send the user's files or the environment through links, nor hold up the
// run with an endless or huge file. Links within the project keep working.
TEST_F(SystemPromptTest, InstructionFilesLeadingOutsideTheProjectOrTooLargeAreLeftOut) {
  testsupport::TempDir scratch;
  const fs::path outside = scratch.path() / "outside";
  testsupport::write_file(outside / "secret.md", "OUTSIDE SECRET");
  testsupport::write_file(outside / "AGENTS.md", "OUTSIDE AGENTS");
  // Extends an empty file to the given size, so the size bounds can be tested without writing that
  // many bytes of content.
  const auto sparse = [](const fs::path& file, std::uintmax_t size) {
    testsupport::write_file(file, "");
    fs::resize_file(file, size);
  };
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // relative path, content
    std::vector<std::pair<std::string, fs::path>> links;     // relative path, target
    std::vector<std::pair<std::string, std::uintmax_t>> sparse;
    std::string expected;
  };
  // A link's header shows the link's own name and its text is the target's: the AGENTS.md link to
  // CLAUDE.md yields "From `AGENTS.md`" with "claude". The c.md target "../../docs/rule.md" is
  // relative to .kavro/rules and so stays inside the project. The sparse sizes are 5 MiB and 256
  // MiB.
  const std::vector<Case> cases = {
      {".kavro/AGENTS.md linked outside gives way to AGENTS.md linked inside",
       {{"CLAUDE.md", "claude"}},
       {{".kavro/AGENTS.md", outside / "secret.md"}, {"AGENTS.md", "CLAUDE.md"}},
       {},
       "### From `AGENTS.md`\nclaude"},
      {"a relative link up and out is left out too",
       {{"sub/x", ""}},
       {{"AGENTS.md", "../outside/secret.md"}},
       {},
       ""},
      {"rules linked to the environment or outside are left out, one linked inside is used",
       {{"docs/rule.md", "shared rule"}, {".kavro/rules/d.md", "plain rule"}},
       {{".kavro/rules/a.md", "/proc/self/environ"},
        {".kavro/rules/b.md", outside / "secret.md"},
        {".kavro/rules/c.md", "../../docs/rule.md"}},
       {},
       "### Rule `c.md`\nshared rule\n\n### Rule `d.md`\nplain rule"},
      {"a rules folder linked outside gives no rules", {}, {{".kavro/rules", outside}}, {}, ""},
      {"a .kavro folder linked outside gives way to AGENTS.md",
       {{"AGENTS.md", "top"}},
       {{".kavro", outside}},
       {},
       "### From `AGENTS.md`\ntop"},
      {"a file past the bound is left out whole",
       {{"AGENTS.md", "small"}},
       {},
       {{".kavro/AGENTS.md", std::uintmax_t{5} << 20},
        {".kavro/rules/big.md", std::uintmax_t{256} << 20}},
       "### From `AGENTS.md`\nsmall"},
  };
  fs::create_directories(outside.parent_path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The project lies beside `outside`, so "../outside" leads out of it.
    const fs::path project = scratch.path() / "p";
    // std::filesystem::remove_all removes links themselves rather than what they point to, so
    // clearing the project never touches `outside`.
    fs::remove_all(project);
    fs::create_directories(project);
    for (const auto& [rel, content] : c.files) testsupport::write_file(project / rel, content);
    for (const auto& [rel, target] : c.links) {
      // create_symlink makes no parent directories; for the ".kavro/rules" link this creates
      // ".kavro" first.
      fs::create_directories((project / rel).parent_path());
      fs::create_symlink(target, project / rel);
    }
    for (const auto& [rel, size] : c.sparse) sparse(project / rel, size);
    EXPECT_EQ(load_project_instructions(*loaded(project)), c.expected);
  }
}

// The files' own text is bounded in total, in the order they are taken: past the bound the rest
// are left out whole, even a small one that would fit, and one WARN line says so.
TEST_F(SystemPromptTest, InstructionTextIsBoundedInTotal) {
  constexpr std::size_t kBound = support::kMaxTextFileBytes;
  const auto text = [](char c, std::size_t size) { return std::string(size, c); };
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // relative path, content
    std::vector<std::string> taken;                          // relative paths, in order
    std::string first_left_out;                              // "" when none
    std::size_t left_out = 0;
  };
  // The bound counts only the files' own text, not headers: 1000 plus kBound minus 1000 fills it
  // exactly, while 1000 plus kBound minus 999 is one byte over. In the third case 3 MiB plus 2 MiB
  // passes the 4 MiB bound, so b.md and then c.md are counted (2), while d.txt, not being a rule,
  // is not. In the fourth, b.md is refused by the per-file limit, and a.md plus c.md reach the
  // bound exactly.
  const std::vector<Case> cases = {
      {"exactly at the bound everything is taken",
       {{"AGENTS.md", text('m', 1000)}, {".kavro/rules/a.md", text('a', kBound - 1000)}},
       {"AGENTS.md", ".kavro/rules/a.md"},
       "",
       0},
      {"one byte over leaves the last rule out",
       {{".kavro/AGENTS.md", text('m', 1000)}, {".kavro/rules/a.md", text('a', kBound - 999)}},
       {".kavro/AGENTS.md"},
       ".kavro/rules/a.md",
       1},
      {"after the first left out, a small rule that would fit is left out too",
       {{".kavro/rules/a.md", text('a', 3 << 20)},
        {".kavro/rules/b.md", text('b', 2 << 20)},
        {".kavro/rules/c.md", "small"},
        {".kavro/rules/d.txt", "not a rule"}},
       {".kavro/rules/a.md"},
       ".kavro/rules/b.md",
       2},
      {"a rule refused on its own is skipped and does not count",
       {{".kavro/rules/a.md", text('a', 3 << 20)},
        {".kavro/rules/b.md", text('b', kBound + 1)},
        {".kavro/rules/c.md", text('c', 1 << 20)}},
       {".kavro/rules/a.md", ".kavro/rules/c.md"},
       "",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir project;
    for (const auto& [rel, content] : c.files) {
      testsupport::write_file(project.path() / rel, content);
    }
    // A folder named like a rule is no file: it is not counted as left out.
    fs::create_directories(project.path() / ".kavro/rules/z.md");
    // Captures warnings while instructions are loaded, so the test can require exactly one WARN
    // line, or none.
    LogCapture log("kavro_config=warn");
    const std::string instructions = load_project_instructions(*loaded(project.path()));

    // Rebuilds the expected length from the taken files alone: each header plus its text, then
    // "\n\n" between neighbours and none after the last; any extra or missing file changes the
    // size.
    std::size_t expected_size = 0;
    for (const auto& rel : c.taken) {
      const fs::path path(rel);
      // Files under .kavro/rules are headed by their file name only; the others by their relative
      // path.
      const std::string header = path.parent_path() == ".kavro/rules"
                                     ? fmt::format("### Rule `{}`\n", path.filename().string())
                                     : fmt::format("### From `{}`\n", rel);
      EXPECT_NE(instructions.find(header), std::string::npos) << header;
      for (const auto& [file, content] : c.files) {
        if (file == rel) expected_size += header.size() + content.size();
      }
    }
    expected_size += c.taken.empty() ? 0 : 2 * (c.taken.size() - 1);  // the "\n\n" between
    EXPECT_EQ(instructions.size(), expected_size);

    const auto warnings = log.lines_with("over the total bound");
    if (c.first_left_out.empty()) {
      EXPECT_TRUE(warnings.empty()) << log.text();
      continue;
    }
    ASSERT_EQ(warnings.size(), 1u) << log.text();
    // The WARN line names the absolute path of the first file left out and how many were left out
    // in all, counting that first one.
    EXPECT_NE(warnings[0].find(
                  fmt::format("instruction files left out over the total bound first={} count={} "
                              "bound_bytes=4194304",
                              (project.path() / c.first_left_out).string(), c.left_out)),
              std::string::npos)
        << warnings[0];
  }
}

TEST(IsMarkdownFile, ExtensionExactlyMd) {
  // The extension must be exactly ".md", with case mattering; a bare ".md" is a name with no
  // extension, and "a." has an empty one.
  const std::pair<const char*, bool> cases[] = {
      {"a.md", true}, {"dir/x.md", true}, {"a.b.md", true},    {"a.MD", false}, {".md", false},
      {"md", false},  {"a.mdx", false},   {"a.md.txt", false}, {"a.", false},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(is_markdown_file(path), expected) << path;
  }
}

TEST_F(SystemPromptTest, AgentBuildsPromptWithInstructionsSkillsAndLanguage) {
  testsupport::write_file(workspace_ / "AGENTS.md", "be brief");
  // The skill's name and description come from the front matter between the "---" lines; the body
  // does not appear in the prompt.
  testsupport::write_file(workspace_ / ".kavro" / "skills" / "lint" / "SKILL.md",
                          "---\nname: lint\ndescription: Runs the linter\n---\nbody\n");
  auto cfg = loaded(workspace_);
  auto agent = Agent::create(cfg, model_, provider_, "scripted",
                             context(cfg, std::make_shared<tools::AutoApprover>()), nullptr);
  EXPECT_EQ(agent->system_prompt(),
            expected_prompt(workspace_.string(), "### From `AGENTS.md`\nbe brief",
                            "\n\n## Available skills\nSpecialized instructions live in skill "
                            "files. When a user task matches a skill description, call the "
                            "`read_skill` tool with the skill name before proceeding.\n\n- "
                            "**lint**: Runs the linter",
                            "en-US"));

  // Built once: later edits reach only agents built later.
  testsupport::write_file(workspace_ / "AGENTS.md", "changed");
  // The prompt is built once, when the agent is created, so rewriting AGENTS.md afterwards leaves
  // this agent's prompt unchanged.
  EXPECT_NE(agent->system_prompt().find("be brief"), std::string::npos);
}

}  // namespace
}  // namespace kavro::agent::testing
