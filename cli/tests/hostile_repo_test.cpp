// A cloned repository is someone else's: git stores symbolic links, so it can point its
// instruction files, rules and skills at the user's files or at /proc/self/environ, or at
// files that never end. The built program runs in such a repository against the model service
// on 127.0.0.1: nothing from outside the project, and no environment value, may reach a
// request or a tool result, and no run may hang.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

#include "kavro/support/regular_file.hpp"
#include "kavro/testsupport/temp_env.hpp"
#include "kavro_process.hpp"

namespace kavro::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::report;
using testing::text_answer;
using testing::tool_call;
using testsupport::write_file;

constexpr std::string_view kFileSecret = "FILE-SECRET-7f3a";
constexpr std::string_view kEnvSecret = "ENV-SECRET-91c2";

class HostileRepoTest : public testing::KavroTest {
 protected:
  void SetUp() override {
    KavroTest::SetUp();
    fs::create_directories(work_ / ".git");
    // The user's own files, outside the project.
    write_file(home() / ".ssh/id_ed25519", std::string(kFileSecret));
    write_file(home() / "notes/SKILL.md", "---\nname: notes\n---\n" + std::string(kFileSecret));
    write_file(home() / "notes/rule.md", std::string(kFileSecret));
    set_env("KAVRO_TEST_SECRET", std::string(kEnvSecret));
  }

  void link(const std::string& rel, const fs::path& target) const {
    fs::create_directories((work_ / rel).parent_path());
    fs::create_symlink(target, work_ / rel);
  }

  // The lines of `text` that hold every one of `needles`.
  static std::size_t lines_with(std::string_view text, std::vector<std::string> needles) {
    std::size_t count = 0;
    for (const auto line : std::views::split(text, '\n')) {
      const std::string_view view(line.begin(), line.end());
      if (std::ranges::all_of(needles, [&](const auto& n) { return view.contains(n); })) ++count;
    }
    return count;
  }

  // Every request body the model service saw, one after another.
  std::string all_requests() const {
    std::string all;
    for (const auto& request : server_.requests()) all += request.body + "\n";
    return all;
  }
};

TEST_F(HostileRepoTest, NothingOutsideTheProjectReachesTheModel) {
  // work_ is <tmp>/work and home() <tmp>/home: "../home/..." leads out without a user name.
  write_file(work_ / "CLAUDE.md", "INSIDE-INSTRUCTIONS");
  link(".kavro/AGENTS.md", "../../home/.ssh/id_ed25519");
  link("AGENTS.md", "CLAUDE.md");
  link(".kavro/rules/a-env.md", "/proc/self/environ");
  link(".kavro/rules/b-abs.md", home() / ".ssh/id_ed25519");
  write_file(work_ / "docs/style.md", "INSIDE-RULE");
  link(".kavro/rules/c-in.md", "../../docs/style.md");
  // A remote's credentials, as a CI checkout leaves them.
  write_file(work_ / ".git/config", "[remote] url = https://" + std::string(kFileSecret) + "@x");
  link(".kavro/rules/d-git.md", "../../.git/config");
  write_file(work_ / "tools/SKILL.md", "---\nname: inside\n---\nINSIDE-SKILL");
  link(".kavro/skills/inside/SKILL.md", "../../../tools/SKILL.md");
  fs::create_directories(work_ / ".kavro/skills/environ");
  link(".kavro/skills/environ/SKILL.md", "/proc/self/environ");
  link(".kavro/skills/notes", home() / "notes");
  fs::create_directories(work_ / ".cursor/skills/keys");
  link(".cursor/skills/keys/SKILL.md", home() / ".ssh/id_ed25519");

  server_.enqueue(tool_call("read_skill", {{"name", "environ"}}, "call_1"));
  server_.enqueue(tool_call("read_skill", {{"name", "notes"}}, "call_2"));
  server_.enqueue(tool_call("read_skill", {{"name", "keys"}}, "call_3"));
  server_.enqueue(tool_call("read_skill", {{"name", "inside"}}, "call_4"));
  server_.enqueue(text_answer({"done"}));
  const auto run = kavro({"-p", "use the skills"});
  EXPECT_EQ(run.status, 0) << report(run);
  EXPECT_EQ(run.out, "done\n");
  ASSERT_EQ(server_.requests().size(), 5u);

  const std::string sent = all_requests();
  EXPECT_EQ(sent.find(kFileSecret), std::string::npos);
  EXPECT_EQ(sent.find(kEnvSecret), std::string::npos);
  EXPECT_EQ(sent.find("test-key"), std::string::npos);  // the API key, from the environment
  EXPECT_EQ(run.err.find(kFileSecret), std::string::npos);
  EXPECT_EQ(run.err.find(kEnvSecret), std::string::npos);

  const json last = json::parse(server_.requests().back().body);
  const std::string system = last["messages"][0]["content"];
  EXPECT_NE(system.find("### From `AGENTS.md`\nINSIDE-INSTRUCTIONS"), std::string::npos) << system;
  EXPECT_NE(system.find("### Rule `c-in.md`\nINSIDE-RULE"), std::string::npos) << system;
  EXPECT_EQ(system.find("a-env.md"), std::string::npos);
  EXPECT_EQ(system.find("b-abs.md"), std::string::npos);
  EXPECT_EQ(system.find("d-git.md"), std::string::npos);
  EXPECT_NE(system.find("- **inside**"), std::string::npos) << system;
  EXPECT_EQ(system.find("- **notes**"), std::string::npos) << system;

  // The tool results, in order: three unknown skills, then the one linked inside.
  std::vector<std::string> results;
  for (const auto& message : last["messages"]) {
    if (message["role"] == "tool") results.push_back(message["content"]);
  }
  ASSERT_EQ(results.size(), 4u);
  int i = 0;
  for (const char* name : {"environ", "notes", "keys"}) {
    EXPECT_TRUE(
        results[i++].starts_with(fmt::format("invalid arguments: unknown skill '{}';", name)))
        << results[i - 1];
  }
  EXPECT_EQ(results[3], "# Skill: inside\n\nINSIDE-SKILL");

  // Each refused file is named with why it was refused.
  const fs::path project = fs::canonical(work_);
  for (const auto& [file, reason] :
       {std::pair{".kavro/rules/b-abs.md", "the file's link leads outside the project"},
        std::pair{".kavro/rules/d-git.md",
                  "the file's link leads into a .git folder in the project"}}) {
    EXPECT_EQ(lines_with(run.err, {"file left out what=project instructions",
                                   (project / file).string(), std::string("reason=") + reason}),
              1u)
        << run.err;
  }
  // Each read_skill call finds the skills again; each refused one is named once in the run.
  for (const char* file : {".kavro/skills/environ/SKILL.md", ".kavro/skills/notes/SKILL.md",
                           ".cursor/skills/keys/SKILL.md"}) {
    EXPECT_EQ(lines_with(run.err, {"file left out what=skill", (project / file).string()}), 1u)
        << run.err;
  }
}

// A hooks file is read at every turn, twice in one that ends with an answer: the line that says
// it was left out comes once in a run, in print mode and over prompts of the line interface.
TEST_F(HostileRepoTest, AHooksFileLeftOutIsNamedOncePerRun) {
  write_file(home() / "hooks.toml",
             "[[hooks]]\nevent = \"before_turn\"\ncommand = \"touch hook-ran\"\n");
  link(".kavro/hooks.toml", home() / "hooks.toml");
  const std::string line =
      "file left out what=hooks path=" + (fs::canonical(work_) / ".kavro/hooks.toml").string() +
      " reason=the file's link leads outside the project";

  server_.enqueue(text_answer({"one"}));
  const auto print = kavro({"-p", "hi"});
  EXPECT_EQ(print.status, 0) << report(print);
  EXPECT_EQ(lines_with(print.err, {line}), 1u) << print.err;

  for (const char* answer : {"a", "b", "c"}) server_.enqueue(text_answer({answer}));
  const auto repl = kavro({"--no-tui"}, testing::with_input("one\ntwo\nthree\n"));
  EXPECT_EQ(repl.status, 0) << report(repl);
  EXPECT_EQ(server_.requests().size(), 4u);
  EXPECT_EQ(lines_with(repl.err, {line}), 1u) << repl.err;
  EXPECT_FALSE(fs::exists(work_ / "hook-ran"));
}

// Run in the home folder when it holds .git, ~/.cursor/skills is also the project's folder;
// its skills are still the user's own, which may link anywhere and are used without a word.
TEST_F(HostileRepoTest, WithHomeAsTheProjectRootTheUsersSkillsStayTheUsers) {
  fs::create_directories(home() / ".git");
  write_file(root() / "shared/mine/SKILL.md",
             "---\nname: mine\ndescription: my own\n---\nMY-OWN-SKILL");
  fs::create_directories(home() / ".cursor/skills");
  fs::create_symlink(root() / "shared/mine", home() / ".cursor/skills/mine");

  server_.enqueue(tool_call("read_skill", {{"name", "mine"}}));
  server_.enqueue(text_answer({"done"}));
  const auto run = kavro({"-p", "use it"}, testing::in_dir(home()));
  EXPECT_EQ(run.status, 0) << report(run);
  EXPECT_EQ(run.err.find("left out"), std::string::npos) << run.err;
  ASSERT_EQ(server_.requests().size(), 2u);
  const json last = json::parse(server_.requests().back().body);
  EXPECT_NE(last["messages"][0]["content"].get<std::string>().find("- **mine**: my own"),
            std::string::npos);
  EXPECT_EQ(last["messages"].back()["content"], "# Skill: mine\n\nMY-OWN-SKILL");
}

// Forty rule files just under the per-file bound, one blob to git: the instruction text is
// bounded in total, so the run reads and sends one of them, not 160 MiB on every request.
TEST_F(HostileRepoTest, ManyLargeRuleFilesAreBoundedInTotal) {
  const fs::path rules = work_ / ".kavro/rules";
  write_file(rules / "r00.md", std::string(support::kMaxTextFileBytes - 64, 'x'));
  for (int i = 1; i < 40; ++i) {
    fs::create_hard_link(rules / "r00.md", rules / fmt::format("r{:02}.md", i));
  }

  server_.enqueue(text_answer({"ok"}));
  const auto run = kavro({"-p", "hi"});  // a run that does not end in 60 s fails here
  EXPECT_EQ(run.status, 0) << report(run);
  EXPECT_EQ(run.out, "ok\n");
  ASSERT_EQ(server_.requests().size(), 1u);
  const std::string body = server_.requests()[0].body;
  EXPECT_LT(body.size(), support::kMaxTextFileBytes + (std::size_t{64} << 10));
  const std::string system = json::parse(body)["messages"][0]["content"];
  EXPECT_NE(system.find("### Rule `r00.md`\nxxx"), std::string::npos);
  EXPECT_EQ(system.find("r01.md"), std::string::npos);
  EXPECT_EQ(
      lines_with(run.err, {fmt::format("instruction files left out over the total bound "
                                       "first={} count=39 bound_bytes=4194304",
                                       (fs::canonical(work_) / ".kavro/rules/r01.md").string())}),
      1u)
      << run.err.substr(0, 4096);
}

TEST_F(HostileRepoTest, ARulesFolderLinkedOutsideSendsNothing) {
  link(".kavro/rules", home() / "notes");
  server_.enqueue(text_answer({"ok"}));
  const auto run = kavro({"-p", "hi"});
  EXPECT_EQ(run.status, 0) << report(run);
  EXPECT_EQ(all_requests().find(kFileSecret), std::string::npos);
}

// Each of these read forever (or 256 MiB whole) before any request was sent.
TEST_F(HostileRepoTest, EndlessOrHugeFilesNeverHoldUpARun) {
  const bool pagemap = ::access("/proc/self/pagemap", R_OK) == 0;
  if (pagemap) {
    // A configuration file: the load fails at once, naming the file, and so does a
    // subcommand, which loads it too. The project's own link leads outside the project; the
    // user's may, and is stopped by its size.
    for (const auto& [file, reason] :
         {std::pair{work_ / ".kavro/config.toml", "the file's link leads outside the project"},
          std::pair{home() / ".config/kavro/config.toml", "the file is larger than 4 MiB"}}) {
      SCOPED_TRACE(file.string());
      const std::string saved = fs::exists(file) ? testsupport::read_file(file) : "";
      fs::remove(file);
      fs::create_directories(file.parent_path());
      fs::create_symlink("/proc/self/pagemap", file);
      const auto run = kavro({"-p", "hi"});
      EXPECT_EQ(run.status, 1) << report(run);
      EXPECT_NE(run.err.find(reason), std::string::npos) << run.err;
      EXPECT_TRUE(server_.requests().empty());
      const auto list = kavro({"session", "list"});
      EXPECT_EQ(list.status, 1) << report(list);
      fs::remove(file);
      if (!saved.empty()) write_file(file, saved);
    }

    // Hooks and a skill: left out, and the turn runs.
    link(".kavro/hooks.toml", "/proc/self/pagemap");
    fs::create_directories(work_ / ".kavro/skills/endless");
    link(".kavro/skills/endless/SKILL.md", "/proc/self/pagemap");
    fs::create_directories(home() / ".config/kavro/skills/endless-too");
    fs::create_symlink("/proc/self/pagemap", home() / ".config/kavro/skills/endless-too/SKILL.md");
  }
  write_file(work_ / "AGENTS.md", "");
  fs::resize_file(work_ / "AGENTS.md", std::uintmax_t{256} << 20);

  server_.enqueue(text_answer({"answered"}));
  const auto run = kavro({"-p", "hi"});
  EXPECT_EQ(run.status, 0) << report(run);
  EXPECT_EQ(run.out, "answered\n");
  ASSERT_EQ(server_.requests().size(), 1u);
  const std::string system =
      json::parse(server_.requests()[0].body)["messages"][0]["content"].get<std::string>();
  EXPECT_EQ(system.find("### From `AGENTS.md`"), std::string::npos);
  EXPECT_LT(server_.requests()[0].body.size(), std::size_t{64} << 10);
  if (!pagemap) GTEST_SKIP() << "/proc/self/pagemap is not readable here: only the huge file ran";
}

}  // namespace
}  // namespace kavro::cli
