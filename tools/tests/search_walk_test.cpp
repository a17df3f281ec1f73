// The workspace walk: order, links, hidden entries, errors, and the ignore rules checked
// against git itself on hand-made and generated trees.
#include "search_walk.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <random>
#include <sstream>

#include "kavro/support/log.hpp"
#include "kavro/support/scope_exit.hpp"
#include "kavro/testsupport/log_capture.hpp"
#include "search_fixture.hpp"
#include "search_git.hpp"

namespace kavro::tools {
namespace {

namespace fs = std::filesystem;
using testing::as_set;
using testing::run_in;
using testing::touch;
using testing::walked_files;
using testsupport::TempDir;

class WorkspaceWalkTest : public testing::WorkspaceTest {
 protected:
  // Every regular file and link under `dir` except git's own folder.
  static std::vector<std::string> all_files(const fs::path& dir) {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
         ++it) {
      if (it->path().filename() == ".git") {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_symlink() || it->is_regular_file()) {
        out.push_back(it->path().lexically_relative(dir).string());
      }
    }
    return out;
  }

  // The files git does not ignore under `dir`, asked with check-ignore path by path.
  static std::set<std::string> git_visible(const fs::path& dir) {
    const auto files = all_files(dir);
    std::string input;
    for (const auto& f : files) input += f + "\n";
    testsupport::write_file(dir / ".git" / "check-input", input);
    const auto ignored = as_set(testing::split_lines(
        run_in(dir, "git check-ignore --no-index --stdin < .git/check-input")));
    std::set<std::string> visible;
    for (const auto& f : files) {
      if (!ignored.contains(f)) visible.insert(f);
    }
    // The walk must agree with git's own listing of untracked files too.
    const auto listed =
        as_set(testing::split_lines(run_in(dir, "git ls-files -o --exclude-standard -z"), '\0'));
    EXPECT_EQ(listed, visible) << "git check-ignore and ls-files disagree";
    return visible;
  }

  static std::set<std::string> walked_outside_git_dir(const fs::path& dir) {
    std::set<std::string> out;
    for (auto& f : walked_files(dir, true)) {
      if (!f.starts_with(".git/")) out.insert(f);
    }
    return out;
  }

  void git_init(const fs::path& dir) {
    ASSERT_EQ(run_in(dir, "git init -q --template= && echo ok"), "ok\n");
  }
};

TEST_F(WorkspaceWalkTest, WalksDepthFirstWithHiddenEntriesAndLinksNotFollowed) {
  touch(ws_ / "a" / "b" / "deep.txt");
  touch(ws_ / ".hidden" / "h.txt");
  touch(ws_ / ".env");
  touch(ws_ / "top.txt");
  fs::create_directories(root() / "outside");
  touch(root() / "outside" / "secret.txt");
  fs::create_directory_symlink(root() / "outside", ws_ / "link_dir");
  fs::create_symlink(ws_ / "top.txt", ws_ / "link_file");

  std::vector<std::pair<std::string, EntryType>> items;
  WorkspaceWalk walk(ws_);
  while (walk.next() == WorkspaceWalk::Step::kEntry) {
    items.emplace_back(std::string(walk.entry().rel), walk.entry().type);
  }
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items[0], (std::pair<std::string, EntryType>{"", EntryType::kDirectory}));

  std::map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < items.size(); ++i) position[items[i].first] = i;
  const std::map<std::string, EntryType> expected = {
      {"", EntryType::kDirectory},        {"a", EntryType::kDirectory},
      {"a/b", EntryType::kDirectory},     {"a/b/deep.txt", EntryType::kFile},
      {".hidden", EntryType::kDirectory}, {".hidden/h.txt", EntryType::kFile},
      {".env", EntryType::kFile},         {"top.txt", EntryType::kFile},
      {"link_dir", EntryType::kSymlink},  {"link_file", EntryType::kSymlink}};
  ASSERT_EQ(items.size(), expected.size());
  for (const auto& [rel, type] : items) EXPECT_EQ(expected.at(rel), type) << rel;
  // Each folder comes before its contents, and its contents come in one run.
  EXPECT_LT(position["a"], position["a/b"]);
  EXPECT_EQ(position["a/b"] + 1, position["a/b/deep.txt"]);
  EXPECT_EQ(position["a"] + 1, position["a/b"]);
  EXPECT_EQ(position[".hidden"] + 1, position[".hidden/h.txt"]);
}

TEST_F(WorkspaceWalkTest, UnreadableFolderGivesAnErrorAfterItsEntry) {
  std::filesystem::create_directories(ws_ / "locked");
  testing::lock(ws_ / "locked");
  EXPECT_EXIT(
      {
        testing::drop_permission_override();
        WorkspaceWalk walk(ws_);
        std::string last_rel;
        WorkspaceWalk::Step step;
        while ((step = walk.next()) == WorkspaceWalk::Step::kEntry) last_rel = walk.entry().rel;
        std::fprintf(stderr, "%s|%s\n", step == WorkspaceWalk::Step::kError ? "error" : "end",
                     (last_rel + "|" + walk.error()).c_str());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "error\\|locked\\|" + ws_.string() + "/locked: Permission denied \\(os error 13\\)\n$");
}

// Deeper than the handles the walk keeps and longer than any path the system opens: every
// level is walked, also the entries it finds on its way back up.
TEST_F(WorkspaceWalkTest, WalksAChainOfAnyDepthAndLength) {
  testing::DeepFolder deep(ws_, 6000, 2);
  std::set<std::string> expected;
  for (std::size_t level = 1; level <= deep.depth(); level += 37) {
    const int at = deep.open_level(level);
    ::close(::openat(at, "s.txt", O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    ::close(at);
    expected.insert(deep.prefix(level) + "/s.txt");
  }
  touch(ws_ / "top.txt");
  expected.insert("top.txt");
  const auto open_before = std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                         std::filesystem::directory_iterator());
  EXPECT_EQ(testing::as_set(walked_files(ws_)), expected);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                          std::filesystem::directory_iterator()),
            open_before);
}

TEST_F(WorkspaceWalkTest, MissingRootIsAnError) {
  WorkspaceWalk walk(ws_ / "nope");
  ASSERT_EQ(walk.next(), WorkspaceWalk::Step::kError);
  EXPECT_EQ(walk.error(), (ws_ / "nope").string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(walk.next(), WorkspaceWalk::Step::kEnd);
}

TEST_F(WorkspaceWalkTest, GitignoreCountsOnlyInsideAGitWorkTree) {
  touch(ws_ / ".gitignore", "*.log\n");
  touch(ws_ / "a.log");
  touch(ws_ / "a.txt");
  EXPECT_EQ(as_set(walked_files(ws_)), (std::set<std::string>{".gitignore", "a.log", "a.txt"}));
  fs::create_directory(ws_ / ".git");
  EXPECT_EQ(as_set(walked_files(ws_)), (std::set<std::string>{".gitignore", "a.txt"}));
}

TEST_F(WorkspaceWalkTest, DotIgnoreCountsEverywhereAndOutranksGit) {
  touch(ws_ / ".ignore", "*.tmp\n!keep.log\n");
  touch(ws_ / "x.tmp");
  touch(ws_ / "keep.log");
  touch(ws_ / "sub" / "y.tmp");
  EXPECT_EQ(as_set(walked_files(ws_)), (std::set<std::string>{".ignore", "keep.log"}));

  fs::create_directory(ws_ / ".git");
  touch(ws_ / "sub" / ".gitignore", "*.log\n");
  touch(ws_ / "sub" / "keep.log");
  EXPECT_EQ(as_set(walked_files(ws_)),
            (std::set<std::string>{".ignore", "keep.log", "sub/.gitignore", "sub/keep.log"}));
}

TEST_F(WorkspaceWalkTest, ReadsRulesOfTheRootsAncestors) {
  // root()/repo is the work tree; the workspace is two folders below it.
  const fs::path repo = root() / "repo";
  const fs::path workspace = repo / "pkg" / "app";
  fs::create_directories(repo / ".git" / "info");
  touch(root() / ".ignore", "*.bak\n");                // above the work tree: .ignore still counts
  touch(root() / ".gitignore", "*.txt\n");             // above the work tree: not git's
  touch(repo / ".gitignore", "/pkg/app/gen/\n*.o\n");  // anchored at the top of the work tree
  touch(repo / "pkg" / ".gitignore", "!keep.o\n");
  touch(repo / ".git" / "info" / "exclude", "*.excl\n");
  for (const char* f : {"a.bak", "b.txt", "gen/c.rs", "d.o", "keep.o", "e.excl", "main.rs"}) {
    touch(workspace / f);
  }
  EXPECT_EQ(as_set(walked_files(workspace)), (std::set<std::string>{"b.txt", "keep.o", "main.rs"}));
}

// A clone can hold one large ignore file in every folder: the same text counts once against
// what one walk reads, and its rules apply in every folder. Past the limit, further files are
// left out (a file identical to one left out too) and the walk says so once, naming the first.
TEST_F(WorkspaceWalkTest, RuleTextIsBoundedPerWalkWithIdenticalFilesCountedOnce) {
  std::ostringstream log;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
  sink->set_pattern("%l %v");
  support::configure_logging(*support::LogFilter::parse("warn"), sink);
  const support::ScopeExit restore([] {
    support::configure_logging(*support::LogFilter::parse("warn"),
                               std::make_shared<spdlog::sinks::ostream_sink_mt>(std::cerr));
  });

  fs::create_directory(ws_ / ".git");
  const std::string rules = "*.tmp\n!keep.tmp\n";
  for (const fs::path& dir : {ws_, ws_ / "a", ws_ / "a" / "b"}) touch(dir / ".gitignore", rules);
  const fs::path c = ws_ / "a" / "b" / "c";
  touch(c / ".gitignore", "*.c\n");              // fits: the limit is the two texts
  touch(c / "d" / ".gitignore", "*.h\n");        // past the limit
  touch(c / "d" / "e" / ".gitignore", "*.h\n");  // the same text, also left out
  for (const fs::path& file :
       {ws_ / "a" / "b" / "x.tmp", ws_ / "a" / "b" / "keep.tmp", ws_ / "a" / "b" / "x.c", c / "x.c",
        c / "d" / "x.h", c / "d" / "e" / "y.h"}) {
    touch(file);
  }
  const std::set<std::string> visible{".gitignore",         "a/.gitignore", "a/b/.gitignore",
                                      "a/b/keep.tmp",       "a/b/x.c",      "a/b/c/.gitignore",
                                      "a/b/c/d/.gitignore", "a/b/c/d/x.h",  "a/b/c/d/e/.gitignore",
                                      "a/b/c/d/e/y.h"};
  EXPECT_EQ(as_set(walked_files(ws_, false, {.rule_text = rules.size() + 4})), visible);
  const std::string expected = fmt::format(
      "warning ignore files past {0} bytes of rule text in one search are left out and their "
      "rules are not applied; shorten the largest ignore files or search a smaller folder "
      "first={1}/a/b/c/d/.gitignore files_left_out=2 limit_bytes={0}\n",
      rules.size() + 4, ws_.string());
  EXPECT_EQ(log.str(), expected);

  // Within the limit nothing is left out and nothing is said.
  log.str("");
  EXPECT_EQ(as_set(walked_files(ws_, false, {.rule_text = rules.size() + 8})).count("a/b/c/d/x.h"),
            0u);
  EXPECT_EQ(log.str(), "");
}

// The user's own files (git's global excludes file, the repository's info/exclude, which git
// reads through a link too) are read before any file a repository brings: a clone whose files
// fill the rule text one search reads cannot push them out.
TEST_F(WorkspaceWalkTest, UsersOwnRulesComeFirstAndAreNeverLeftOutForTheRepositorys) {
  testsupport::LogCapture log("kavro_tools=warn");
  fs::create_directories(ws_ / ".git" / "info");
  touch(home() / ".config" / "git" / "ignore", "*.env\n");
  touch(root() / "my-exclude", "*.secret\n");
  fs::create_symlink(root() / "my-exclude", ws_ / ".git" / "info" / "exclude");
  const std::string ignore = "*.one\n# the repository's own rules, long enough to fill it\n";
  const std::string gitignore = "*.two\n# and more of them, to the limit and past it\n";
  touch(ws_ / ".ignore", ignore);
  touch(ws_ / ".gitignore", gitignore);
  for (const char* name : {"a.env", "a.secret", "a.one", "a.two", "a.txt"}) touch(ws_ / name);

  std::set<std::string> walked;
  for (auto& f : walked_files(ws_, false, {.rule_text = ignore.size() + gitignore.size()})) {
    if (!f.starts_with(".git/")) walked.insert(f);
  }
  // The repository's second file is what no longer fits.
  EXPECT_EQ(walked, (std::set<std::string>{".gitignore", ".ignore", "a.two", "a.txt"}));
  EXPECT_EQ(log.lines_with("of rule text in one search"),
            std::vector<std::string>{fmt::format(
                "warning kavro_tools::walk ignore files past {0} bytes of rule text in one search "
                "are left out and their rules are not applied; shorten the largest ignore files "
                "or search a smaller folder first={1}/.gitignore files_left_out=1 "
                "limit_bytes={0}",
                ignore.size() + gitignore.size(), ws_.string())});
}

// Where the search starts above the clones, in no work tree, git's global excludes file is read
// where the walk meets the first one, but its rules still come first for every entry of every
// clone: a clone's wildcard rules cannot push them out, and each clone is charged for them.
TEST_F(WorkspaceWalkTest, UsersOwnWildcardRulesComeFirstWhereverTheSearchStarts) {
  touch(home() / ".config" / "git" / "ignore", "*s?cret*\n");
  std::string rules;
  for (std::size_t i = 0; i + 1 < kWildcardRulesPerEntry; ++i) rules += fmt::format("*Zq{}*\n", i);
  rules += "*h?dden*\n";  // the clone's last rule: the one its entries have no room for
  std::set<std::string> visible;
  for (const char* clone : {"one", "two"}) {
    fs::create_directories(ws_ / clone / ".git");
    touch(ws_ / clone / ".gitignore", rules);
    for (const char* name : {"my-secret-token.txt", "a-hidden-file", "plain.txt"}) {
      touch(ws_ / clone / name);
    }
    for (const char* name : {".gitignore", "a-hidden-file", "plain.txt"}) {
      visible.insert(fmt::format("{}/{}", clone, name));
    }
  }
  testsupport::LogCapture log("kavro_tools=warn");
  EXPECT_EQ(as_set(walked_files(ws_)), visible);
  const auto warned = log.lines_with("wildcard rules");
  ASSERT_EQ(warned.size(), 1u) << log.text();
  EXPECT_TRUE(warned[0].contains(fmt::format(" first={}/one/.gitignore ", ws_.string())) ||
              warned[0].contains(fmt::format(" first={}/two/.gitignore ", ws_.string())))
      << warned[0];
  EXPECT_TRUE(warned[0].contains(" most_rules_left_out=1 ")) << warned[0];
}

// Git's global excludes file is the user's wherever the search starts: read through a link (a
// dotfile manager makes it one), counted only against the user's own text, and read before the
// files of the work tree where the walk meets it.
TEST_F(WorkspaceWalkTest, TheGlobalExcludesFileIsTheUsersWhereverTheSearchStarts) {
  touch(root() / "dotfiles" / "git-ignore", "*.env\n");
  fs::create_directories(home() / ".config" / "git");
  fs::create_symlink(root() / "dotfiles" / "git-ignore", home() / ".config" / "git" / "ignore");
  // Outside any work tree, a folder's .ignore that fills the rule text on its own.
  const std::string outer = "*.tmp\n# the rules of the folder that holds the clones\n";
  touch(ws_ / ".ignore", outer);
  fs::create_directories(ws_ / "clone" / ".git");
  touch(ws_ / "clone" / ".gitignore", "*.log\n");
  for (const char* name : {"a.env", "a.log", "a.tmp", "a.txt"}) touch(ws_ / "clone" / name);
  // With room for the .gitignore besides, it still comes after the user's file, which takes it.
  for (const std::size_t limit : {outer.size(), outer.size() + 6}) {
    SCOPED_TRACE(limit);
    testsupport::LogCapture log("kavro_tools=warn");
    EXPECT_EQ(as_set(walked_files(ws_, false, {.rule_text = limit})),
              (std::set<std::string>{".ignore", "clone/.gitignore", "clone/a.log", "clone/a.txt"}));
    const auto warned = log.lines_with("of rule text in one search");
    ASSERT_EQ(warned.size(), 1u) << log.text();
    EXPECT_TRUE(warned[0].contains(fmt::format(" first={}/clone/.gitignore ", ws_.string())))
        << warned[0];
  }
}

// A work tree nested in the search (a submodule, a clone inside a clone) has the user's own
// files first too: its info/exclude is read through a link, never left out for the rule text of
// the repository around it, and its wildcard rules come before that repository's.
TEST_F(WorkspaceWalkTest, UsersOwnRulesOfANestedWorkTreeComeFirst) {
  fs::create_directory(ws_ / ".git");
  std::string outer;
  for (std::size_t i = 0; i < kWildcardRulesPerEntry; ++i) outer += fmt::format("*Zq{}*\n", i);
  touch(ws_ / ".ignore", outer);
  const fs::path sub = ws_ / "sub";
  fs::create_directories(sub / ".git" / "info");
  touch(root() / "sub-exclude", "*s?cret*\n");
  fs::create_symlink(root() / "sub-exclude", sub / ".git" / "info" / "exclude");
  touch(sub / "my-secret.txt");
  touch(sub / "plain.txt");
  testsupport::LogCapture log("kavro_tools=warn");
  std::set<std::string> walked;
  for (auto& f : walked_files(ws_, false, {.rule_text = outer.size()})) {
    if (!f.starts_with("sub/.git/")) walked.insert(f);
  }
  EXPECT_EQ(walked, (std::set<std::string>{".ignore", "sub/plain.txt"}));
  EXPECT_EQ(log.lines_with("of rule text in one search"), std::vector<std::string>{});
  const auto warned = log.lines_with("wildcard rules");
  ASSERT_EQ(warned.size(), 1u) << log.text();
  EXPECT_TRUE(
      warned[0].contains(fmt::format(" first={}/.ignore most_rules_left_out=1 ", ws_.string())))
      << warned[0];
}

// A walk parses an ignore text once: it holds the parsed file while a folder uses it and keeps
// it afterwards for later folders within its budget, so what it holds follows what it keeps,
// not how many folders it has seen, and a text met again within the budget is taken up, never
// parsed or counted again.
TEST_F(WorkspaceWalkTest, KeepsParsedIgnoreFilesWithinItsBudget) {
  fs::create_directory(ws_ / ".git");
  constexpr std::size_t kFolders = 300;
  for (std::size_t i = 0; i < kFolders; ++i) {
    const fs::path dir = ws_ / fmt::format("d{:03}", i);
    touch(dir / ".gitignore", fmt::format("n{}\n", i));
    touch(dir / fmt::format("n{}", i));
    touch(dir / "keep");
  }
  const auto most_held = [&](WalkLimits limits) {
    std::size_t most = 0;
    std::size_t kept = 0;
    WorkspaceWalk walk(ws_, limits);
    for (auto step = walk.next(); step != WorkspaceWalk::Step::kEnd; step = walk.next()) {
      EXPECT_EQ(step, WorkspaceWalk::Step::kEntry) << walk.error();
      most = std::max(most, walk.rule_files_held());
      if (walk.entry().type != EntryType::kFile) continue;
      const std::string rel = relative_path_text(walk.entry().rel);
      EXPECT_TRUE(rel.ends_with("/keep") || rel.ends_with("/.gitignore")) << rel;
      kept += rel.ends_with("/keep") ? 1 : 0;
    }
    EXPECT_EQ(kept, kFolders);
    return most;
  };
  EXPECT_EQ(most_held({}), kFolders);  // a few hundred small files fit the budget
  // The folder's own file and the eight the budget keeps.
  EXPECT_LE(most_held({.kept_costs = 8 * kParsedFileCost}), 9u);

  // Two texts met in turn, with room for both to be kept and none to parse one again: each is
  // parsed once, so both apply everywhere and nothing is said.
  const fs::path cycle = root() / "cycle";
  fs::create_directories(cycle / ".git");
  const std::string a = "*.a\n# the rules of the first kind of folder\n";
  const std::string b = "*.b\n# and of the second\n";
  std::set<std::string> visible;
  for (int i = 0; i < 40; ++i) {
    const std::string dir = fmt::format("c{:02}", i);
    touch(cycle / dir / ".gitignore", i % 2 == 0 ? a : b);
    for (const char* name : {"f.a", "f.b", "f.c"}) touch(cycle / dir / name);
    visible.insert({dir + "/.gitignore", dir + "/f.c", dir + (i % 2 == 0 ? "/f.b" : "/f.a")});
  }
  {
    testsupport::LogCapture log("kavro_tools=warn");
    EXPECT_EQ(
        as_set(walked_files(
            cycle, false,
            {.kept_text = a.size() + b.size(), .kept_costs = 2 * kParsedFileCost, .reparsed = 0})),
        visible);
    EXPECT_EQ(log.text(), "");
  }

  // Siblings holding the same text, one after another: parsed once, so a limit of that one
  // text leaves none of them out.
  const fs::path same = root() / "same";
  fs::create_directories(same / ".git");
  const std::string rules = "*.x\n";
  for (const char* dir : {"a", "b", "c"}) {
    touch(same / dir / ".gitignore", rules);
    touch(same / dir / "f.x");
    touch(same / dir / "f.y");
  }
  testsupport::LogCapture log("kavro_tools=warn");
  EXPECT_EQ(as_set(walked_files(same, false, {.rule_text = rules.size()})),
            (std::set<std::string>{"a/.gitignore", "a/f.y", "b/.gitignore", "b/f.y", "c/.gitignore",
                                   "c/f.y"}));
  EXPECT_EQ(log.text(), "");
}

// A text dropped from what the walk keeps and met again is parsed again, within a bound of its
// own: past it, the files that would need it are left out and the walk says so once.
TEST_F(WorkspaceWalkTest, ParsingADroppedTextAgainIsBoundedAndSaid) {
  fs::create_directory(ws_ / ".git");
  for (int i = 0; i < 6; ++i) fs::create_directory(ws_ / fmt::format("d{}", i));
  // The texts go to the folders in the order the walk lists them: A, B, C, A, B, C.
  std::vector<std::string> order;
  for (const auto& entry : fs::directory_iterator(ws_)) {
    if (entry.path().filename() != ".git") order.push_back(entry.path().filename().string());
  }
  ASSERT_EQ(order.size(), 6u);
  std::set<std::string> visible;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const char kind = "abc"[i % 3];
    touch(ws_ / order[i] / ".gitignore", fmt::format("*.{}\n", kind));
    for (const char* file : {"f.a", "f.b", "f.c"}) {
      touch(ws_ / order[i] / file);
      // The last folder's text would be parsed a third time, past the bound.
      if (file[2] != kind || i == 5) visible.insert(order[i] + "/" + file);
    }
    visible.insert(order[i] + "/.gitignore");
  }
  // One released file is kept, so each text is dropped before it comes again; the bound has room
  // for two texts parsed again.
  const std::size_t bound = 2 * (4 + kParsedFileCost);
  testsupport::LogCapture log("kavro_tools=warn");
  EXPECT_EQ(as_set(walked_files(ws_, false, {.kept_costs = kParsedFileCost, .reparsed = bound})),
            visible);
  EXPECT_EQ(log.lines_with("kavro_tools::walk"),
            std::vector<std::string>{fmt::format(
                "warning kavro_tools::walk ignore files met again after {0} bytes of rule text was "
                "parsed a second time in one search are left out and their rules are not "
                "applied; the folder holds more distinct ignore files than one search keeps, so "
                "search a smaller folder first={1}/{2}/.gitignore files_left_out=1 "
                "limit_bytes={0}",
                bound, ws_.string(), order[5])});
}

// Random trees whose folders draw their ignore files from a few texts, walked in the order the
// file system lists them, with what the walk keeps of its parsed files made small: the answer
// and the warnings are those of a walk that keeps every parsed file, unless the walk says it
// left files out that it would have had to parse again.
TEST_F(WorkspaceWalkTest, KeepingFewerParsedFilesChangesNoAnswer) {
  struct Walked {
    std::set<std::string> files;
    std::vector<std::string> warnings;
  };
  const auto walk = [](const fs::path& dir, WalkLimits limits) {
    testsupport::LogCapture log("kavro_tools=warn");
    Walked out{as_set(walked_files(dir, false, limits)), {}};
    out.warnings = log.lines_with("kavro_tools::walk");
    return out;
  };
  constexpr std::size_t kAll = static_cast<std::size_t>(-1);
  std::size_t compared = 0;
  for (unsigned seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("tree " + std::to_string(seed));
    std::mt19937 rng(seed);
    const auto pick = [&](std::size_t n) {
      return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
    };
    const fs::path tree = root() / fmt::format("t{}", seed);
    fs::create_directories(tree / ".git");
    // Each text hides its own names and shows another's; its length varies the budget it takes.
    std::vector<std::string> texts(1 + pick(12));
    for (std::size_t k = 0; k < texts.size(); ++k) {
      texts[k] = fmt::format("h{}\n*.w{}\n!h{}\n", k, k, pick(texts.size()));
      texts[k] += std::string(pick(200), '#') + "\n";
    }
    std::vector<fs::path> folders = {tree};
    std::size_t text_bytes = 0;
    for (std::size_t i = 0; i < 60; ++i) {
      const fs::path dir = folders[pick(folders.size())] / fmt::format("d{}", rng() % 100000);
      folders.push_back(dir);
      for (const char* file : {".gitignore", ".ignore"}) {
        if (pick(3) == 0) continue;
        const std::string& text = texts[pick(texts.size())];
        touch(dir / file, text);
        text_bytes += text.size();
      }
      const std::size_t k = pick(texts.size());
      touch(dir / fmt::format("h{}", k));
      touch(dir / fmt::format("x.w{}", k));
      touch(dir / "plain");
    }
    const std::size_t rule_text = pick(2) == 0 ? kIgnoreTextLimit : pick(text_bytes + 1);
    const Walked all = walk(
        tree, {.rule_text = rule_text, .kept_text = kAll, .kept_costs = kAll, .reparsed = kAll});
    const Walked few = walk(tree, {.rule_text = rule_text,
                                   .kept_text = pick(600),
                                   .kept_costs = pick(4) * kParsedFileCost,
                                   .reparsed = pick(2) == 0 ? kAll : pick(4000)});
    const bool parsed_again_left_out = std::ranges::any_of(
        few.warnings,
        [](const std::string& line) { return line.contains("was parsed a second time"); });
    if (parsed_again_left_out) continue;
    ++compared;
    EXPECT_EQ(few.files, all.files);
    EXPECT_EQ(few.warnings, all.warnings);
  }
  EXPECT_GT(compared, 20u);  // most trees are compared in full
}

// Every wildcard rule may be tried for every entry, so the files above an entry together give
// it at most kWildcardRulesPerEntry of them: the user's own first, then the repository's from
// the farthest folder in, each file's first ones first. What is left out is said once.
TEST_F(WorkspaceWalkTest, WildcardRulesAreBoundedPerEntryOverTheFilesAboveIt) {
  fs::create_directory(ws_ / ".git");
  std::string outer;
  for (std::size_t i = 0; i + 1 < kWildcardRulesPerEntry; ++i) outer += fmt::format("*Zq{}*\n", i);
  touch(ws_ / ".gitignore", outer);
  touch(ws_ / "a" / ".gitignore", "h?de1\nh?de2\n");
  touch(ws_ / "b" / ".gitignore", "h?de2\n");
  for (const char* file : {"a/hide1", "a/hide2", "b/hide2", "a/s3cret", "a/zZq5z"})
    touch(ws_ / file);
  {
    testsupport::LogCapture log("kavro_tools=warn");
    EXPECT_EQ(as_set(walked_files(ws_)),
              (std::set<std::string>{".gitignore", "a/.gitignore", "a/hide2", "a/s3cret",
                                     "b/.gitignore"}));
    EXPECT_EQ(log.lines_with("wildcard rules"),
              std::vector<std::string>{fmt::format(
                  "warning kavro_tools::walk wildcard rules past the {0} that one file or folder "
                  "is checked against are left out and not applied; use fewer wildcard rules "
                  "(plain names, and endings such as *.o, do not count) first={1}/a/.gitignore "
                  "most_rules_left_out=1 limit={0}",
                  kWildcardRulesPerEntry, ws_.string())});
  }
  // A wildcard rule of the user's own comes before them all.
  touch(home() / ".config" / "git" / "ignore", "s?cret\n");
  testsupport::LogCapture log("kavro_tools=warn");
  EXPECT_EQ(as_set(walked_files(ws_)),
            (std::set<std::string>{".gitignore", "a/.gitignore", "a/hide1", "a/hide2",
                                   "b/.gitignore", "b/hide2"}));
  EXPECT_EQ(log.lines_with("wildcard rules").size(), 1u) << log.text();
  // a/ misses both of its rules, b/ its one.
  EXPECT_NE(log.text().find(" most_rules_left_out=2 "), std::string::npos) << log.text();
}

// An ignore file over the most one may hold is left out like a file past the total, and said.
TEST_F(WorkspaceWalkTest, IgnoreFilesOverTheSizeBoundAreLeftOutAndSaid) {
  testsupport::LogCapture log("kavro_tools=warn");
  fs::create_directory(ws_ / ".git");
  std::string big = "*.x\n";
  big.resize(kRulesFileLimit + 1, '#');
  touch(ws_ / ".gitignore", big);
  touch(ws_ / "a" / ".ignore", big);
  touch(ws_ / "a" / "f.x");
  touch(ws_ / "a" / ".gitignore", "*.y\n");
  touch(ws_ / "a" / "f.y");
  EXPECT_EQ(as_set(walked_files(ws_)),
            (std::set<std::string>{".gitignore", "a/.ignore", "a/.gitignore", "a/f.x"}));
  EXPECT_EQ(log.lines_with("larger than"),
            std::vector<std::string>{fmt::format(
                "warning kavro_tools::walk ignore files larger than 16 MiB are left out and their "
                "rules are not applied; split or shorten them first={}/.gitignore "
                "files_left_out=2 limit_bytes={}",
                ws_.string(), kRulesFileLimit)});
}

TEST_F(WorkspaceWalkTest, LinkedWorkTreeReadsTheExcludeFileOfItsCommonGitFolder) {
  // A ".git" file points at the work tree's own git folder, whose "commondir" names the
  // folder holding info/exclude.
  const fs::path common = root() / "main.git";
  touch(common / "info" / "exclude", "*.secret\n");
  touch(common / "worktrees" / "wt" / "commondir", "../..\n");
  touch(ws_ / ".git", "gitdir: " + (common / "worktrees" / "wt").string() + "\n");
  touch(ws_ / "a.secret");
  touch(ws_ / "a.txt");
  EXPECT_EQ(as_set(walked_files(ws_)), (std::set<std::string>{".git", "a.txt"}));
}

TEST_F(WorkspaceWalkTest, GlobalExcludesFromGitConfiguration) {
  git_init(ws_);
  touch(ws_ / "a.glob1");
  touch(ws_ / "a.glob2");
  touch(ws_ / "a.txt");
  // Without a setting git uses ~/.config/git/ignore.
  touch(home() / ".config" / "git" / "ignore", "*.glob1\n");
  EXPECT_EQ(walked_outside_git_dir(ws_), git_visible(ws_));
  EXPECT_EQ(walked_outside_git_dir(ws_), (std::set<std::string>{"a.glob2", "a.txt"}));
  // core.excludesFile with "~/" replaces it.
  touch(home() / ".gitconfig", "[core]\n\texcludesFile = ~/my-ignore\n");
  touch(home() / "my-ignore", "*.glob2\n");
  EXPECT_EQ(walked_outside_git_dir(ws_), git_visible(ws_));
  EXPECT_EQ(walked_outside_git_dir(ws_), (std::set<std::string>{"a.glob1", "a.txt"}));
  // XDG_CONFIG_HOME moves the default place.
  std::filesystem::remove(home() / ".gitconfig");
  set_env("XDG_CONFIG_HOME", (root() / "xdg").string());
  touch(root() / "xdg" / "git" / "ignore", "*.txt\n");
  EXPECT_EQ(walked_outside_git_dir(ws_), git_visible(ws_));
  EXPECT_EQ(walked_outside_git_dir(ws_), (std::set<std::string>{"a.glob1", "a.glob2"}));
}

TEST_F(WorkspaceWalkTest, NestedWorkTreeDoesNotInheritOuterGitRules) {
  fs::create_directory(ws_ / ".git");
  touch(ws_ / ".gitignore", "*.o\n");
  touch(ws_ / ".ignore", "*.tmp\n");
  fs::create_directories(ws_ / "inner" / ".git");
  touch(ws_ / "inner" / "x.o");
  touch(ws_ / "inner" / "x.tmp");
  touch(ws_ / "y.o");
  const auto files = as_set(walked_files(ws_));
  EXPECT_TRUE(files.contains("inner/x.o"));
  EXPECT_FALSE(files.contains("inner/x.tmp"));
  EXPECT_FALSE(files.contains("y.o"));
}

// Hand-made trees, each a set of files, links ("-> target") and rule files, checked
// against git.
TEST_F(WorkspaceWalkTest, AgreesWithGitOnHandMadeTrees) {
  if (!testing::have_git()) GTEST_SKIP() << "git is not installed";
  struct Tree {
    std::string_view name;
    std::vector<std::pair<std::string, std::string>> files;  // path, content
  };
  const std::vector<Tree> trees = {
      {"nested gitignore and negation",
       {{".gitignore", "*.log\nbuild/\n"},
        {"a.log", ""},
        {"src/.gitignore", "!important.log\n*.tmp\n"},
        {"src/important.log", ""},
        {"src/other.log", ""},
        {"src/x.tmp", ""},
        {"build/out.bin", ""},
        {"src/build/deep.bin", ""},
        {"keep.txt", ""}}},
      {"anchored and directory-only",
       {{".gitignore", "/root_only.txt\ndocs/\nsub/file.txt\nlogs\n"},
        {"root_only.txt", ""},
        {"x/root_only.txt", ""},
        {"docs/a.md", ""},
        {"x/docs/b.md", ""},
        {"docs.txt", ""},
        {"sub/file.txt", ""},
        {"x/sub/file.txt", ""},
        {"logs", ""},
        {"y/logs/z.txt", ""}}},
      {"double star",
       {{".gitignore", "**/gen\nout/**\na/**/b.txt\n"},
        {"gen/x.c", ""},
        {"p/q/gen/y.c", ""},
        {"out/z", ""},
        {"out/d/z", ""},
        {"a/b.txt", ""},
        {"a/m/n/b.txt", ""},
        {"c/a/b.txt", ""},
        {"outs/z", ""}}},
      {"cannot re-include below an ignored folder",
       {{".gitignore", "vendor/\n!vendor/keep.go\ncache\n!cache/x\n"},
        {"vendor/keep.go", ""},
        {"cache/x", ""},
        {"ok.go", ""}}},
      {"sets, escapes, hidden files",
       {{".gitignore", "[abc].o\n[!x]*.tmp\n\\#lit\n.env*\n!.env.example\nsp\\ ace\n"},
        {"a.o", ""},
        {"d.o", ""},
        {"y.tmp", ""},
        {"x.tmp", ""},
        {"#lit", ""},
        {".env", ""},
        {".env.local", ""},
        {".env.example", ""},
        {"sp ace", ""},
        {".github/workflows/ci.yml", ""},
        // Links are entries of their own and never followed, also into a folder.
        {"linked", "-> .github"},
        {"x.o", "-> a.o"}}},
      {"exclude file and later rules winning",
       {{".git/info/exclude", "*.secret\n"},
        {".gitignore", "*.txt\n!*.txt\n*.md\n"},
        {"a.secret", ""},
        {"a.txt", ""},
        {"a.md", ""},
        {"d/.gitignore", "!*.md\n"},
        {"d/b.md", ""}}},
      // Names, paths and suffixes are looked up, other wildcards tried: the last rule that
      // matches must decide whichever way each was found.
      {"names, suffixes and wildcards overriding each other",
       {{".gitignore",
         "foo\n!f?o\nba?\n!bar\n*.log\n!x[0-9].log\ny*.tmp\n!*.tmp\n*.gz\n!*.tar.gz\n"
         "*.min.js\n*~\nsame\n!same\nsame\n"},
        {"foo", ""},
        {"sub/foo", ""},
        {"bar", ""},
        {"baz", ""},
        {"x1.log", ""},
        {"xx.log", ""},
        {"y1.tmp", ""},
        {"z.tmp", ""},
        {"a.tar.gz", ""},
        {"b.gz", ""},
        {"tar.gz", ""},
        {".tar.gz", ""},
        {"x.min.js", ""},
        {"min.js", ""},
        {"notes~", ""},
        {"d/same", ""}}},
      {"folder-only and anchored names among wildcards",
       {{".gitignore",
         "out/\n!out\nlogs\n!logs/\n/top\ndeep/name\n!deep/*\nkeep/*\n!keep/this\n"
         "/*.cfg\ncache/\n!c*/\n"},
        {"out/a.txt", ""},
        {"logs", ""},
        {"d/logs/x.txt", ""},
        {"top", ""},
        {"x/top", ""},
        {"deep/name", ""},
        {"deep/other", ""},
        {"keep/this", ""},
        {"keep/that", ""},
        {"a.cfg", ""},
        {"d/b.cfg", ""},
        {"cache/c.txt", ""},
        {"d/cache", ""}}},
  };
  for (const auto& tree : trees) {
    SCOPED_TRACE(std::string(tree.name));
    TempDir dir;
    const fs::path ws = dir.path();
    git_init(ws);
    for (const auto& [path, content] : tree.files) {
      if (content.starts_with("-> ")) {
        fs::create_symlink(content.substr(3), ws / path);
      } else {
        touch(ws / path, content);
      }
    }
    EXPECT_EQ(walked_outside_git_dir(ws), git_visible(ws));
  }
}

// Random trees with random rules from a vocabulary that covers every rule form, each in its
// own folder of one work tree (so git runs once); the same trees with the rules in .ignore
// files and no git must give the same answer.
TEST_F(WorkspaceWalkTest, AgreesWithGitOnGeneratedTrees) {
  if (!testing::have_git()) GTEST_SKIP() << "git is not installed";
  const std::vector<std::string> names = {"a",     "b",     "foo",     "Foo",     "x.o",
                                          "y.log", "z.txt", "main.rs", ".hidden", "build",
                                          "src",   "doc",   "keep.o"};
  const std::vector<std::string> rules = {
      "*.o",      "!keep.o",      "/build", "build/",  "src/*.txt", "**/foo", "foo/**",
      "a/**/b",   "*.log",        "!*.log", "[a-c]*",  "[!a]*.txt", "?.txt",  "doc/",
      "!doc/",    "#x",           "Foo",    "*.rs",    "/src/a",    "b/",     ".hidden",
      "!.hidden", "src/**/z.txt", "**/b/*", "z.txt  ", "\\!x",      "*",      "!*/"};
  constexpr unsigned kTrees = 30;
  const fs::path git_root = root() / "generated-git";
  const fs::path plain_root = root() / "generated-plain";
  fs::create_directories(git_root);
  git_init(git_root);
  for (unsigned seed = 1; seed <= kTrees; ++seed) {
    std::mt19937 rng(seed);
    const auto pick = [&](std::size_t n) {
      return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
    };
    // Folders to three levels; each gets a few files and maybe a rule file.
    std::vector<std::string> dirs = {""};
    for (std::size_t i = 0; i < dirs.size() && dirs.size() < 12; ++i) {
      if (std::count(dirs[i].begin(), dirs[i].end(), '/') >= 3) continue;
      for (std::size_t k = 0, n = 1 + pick(3); k < n; ++k) {
        dirs.push_back(dirs[i] + names[pick(names.size())] + "/");
      }
    }
    const fs::path git_tree = git_root / ("t" + std::to_string(seed));
    const fs::path plain_tree = plain_root / ("t" + std::to_string(seed));
    fs::create_directories(git_tree);
    fs::create_directories(plain_tree);
    const auto place = [&](const std::string& path, const std::string& as_git,
                           const std::string& as_plain, const std::string& content) {
      // A name may already stand for a folder, or a folder for a file: skip such clashes.
      std::error_code ec;
      if (fs::exists(git_tree / as_git, ec)) return;
      for (auto p = fs::path(path).parent_path(); !p.empty(); p = p.parent_path()) {
        if (fs::is_regular_file(git_tree / p, ec)) return;
      }
      touch(git_tree / as_git, content);
      touch(plain_tree / as_plain, content);
    };
    for (const auto& d : dirs) {
      for (std::size_t k = 0, n = 1 + pick(3); k < n; ++k) {
        const std::string path = d + names[pick(names.size())];
        place(path, path, path, "");
      }
      if (pick(3) == 0) {
        std::string text;
        for (std::size_t k = 0, n = 1 + pick(4); k < n; ++k) {
          text += rules[pick(rules.size())] + "\n";
        }
        place(d + "RULES", d + ".gitignore", d + ".ignore", text);
      }
    }
  }

  const auto visible = git_visible(git_root);
  for (unsigned seed = 1; seed <= kTrees; ++seed) {
    SCOPED_TRACE("tree " + std::to_string(seed));
    const std::string prefix = "t" + std::to_string(seed) + "/";
    std::set<std::string> expected;
    for (const auto& f : visible) {
      if (f.starts_with(prefix)) expected.insert(f.substr(prefix.size()));
    }
    EXPECT_EQ(as_set(walked_files(git_root / ("t" + std::to_string(seed)), true)), expected);
    std::set<std::string> renamed;
    for (const auto& f : walked_files(plain_root / ("t" + std::to_string(seed)), true)) {
      renamed.insert(f.ends_with(".ignore") ? f.substr(0, f.size() - 7) + ".gitignore" : f);
    }
    EXPECT_EQ(renamed, expected);
  }
}

}  // namespace
}  // namespace kavro::tools
