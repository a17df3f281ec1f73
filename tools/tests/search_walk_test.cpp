// The workspace walk: order, links, hidden entries, errors, and the ignore rules checked
// against git itself on hand-made and generated trees.
#include "search_walk.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <iostream>
#include <map>
#include <random>
#include <sstream>

#include "kavro/support/log.hpp"
#include "kavro/support/scope_exit.hpp"
#include "kavro/support/utf8.hpp"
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

  // The files git does not ignore under `dir`, asked with check-ignore path by path, as the
  // walk names them (a byte that is no UTF-8 as U+FFFD). Paths go both ways separated by NUL,
  // so that git quotes none.
  static std::set<std::string> git_visible(const fs::path& dir) {
    const auto files = all_files(dir);
    std::string input;
    for (const auto& f : files) input += f + '\0';
    testsupport::write_file(dir / ".git" / "check-input", input);
    const auto ignored = as_set(testing::split_lines(
        run_in(dir, "git check-ignore --no-index --stdin -z < .git/check-input"), '\0'));
    std::set<std::string> visible;
    for (const auto& f : files) {
      if (!ignored.contains(f)) visible.insert(f);
    }
    // The walk must agree with git's own listing of untracked files too.
    const auto listed =
        as_set(testing::split_lines(run_in(dir, "git ls-files -o --exclude-standard -z"), '\0'));
    EXPECT_EQ(listed, visible) << "git check-ignore and ls-files disagree";
    std::set<std::string> named;
    for (const auto& f : visible) named.insert(support::to_utf8_lossy(f));
    return named;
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
// left out (a file identical to one left out too) and the walk says so once, naming the first
// (here a small one) and the largest that took the room.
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
      "rules are not applied; shorten the largest ignore files or search a smaller folder. "
      "first={1}/a/b/c/d/.gitignore largest={1}/.gitignore largest_bytes={2} files_left_out=2 "
      "limit_bytes={0}\n",
      rules.size() + 4, ws_.string(), rules.size());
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
                "or search a smaller folder. first={1}/.gitignore largest={1}/.ignore "
                "largest_bytes={2} files_left_out=1 limit_bytes={0}",
                ignore.size() + gitignore.size(), ws_.string(), ignore.size())});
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

// A text left out past the total stays out for the files a repository brings, as it was never
// counted, until a user's own file of that text is admitted: from then on every file of it
// applies, at no further cost.
TEST_F(WorkspaceWalkTest, ATextLeftOutAppliesOnceTheUsersOwnFileOfItIsAdmitted) {
  fs::create_directory(ws_ / ".git");
  const std::string filler = "*.one\n# the repository's own rules, that fill the rule text\n";
  const std::string text = "*.log\n";
  touch(ws_ / ".ignore", filler);
  touch(ws_ / ".gitignore", text);  // read after the .ignore: past the total
  touch(ws_ / "a.log");
  // Two folders, walked in the order the file system lists them: the first a nested work tree
  // whose info/exclude holds the text, the second one whose .gitignore does.
  fs::create_directory(ws_ / "p");
  fs::create_directory(ws_ / "q");
  std::vector<std::string> order;
  for (const auto& entry : fs::directory_iterator(ws_)) {
    const std::string name = entry.path().filename().string();
    if (name == "p" || name == "q") order.push_back(name);
  }
  ASSERT_EQ(order.size(), 2u);
  const std::string& nested = order[0];
  const std::string& later = order[1];
  fs::create_directories(ws_ / nested / ".git" / "info");
  touch(ws_ / nested / ".git" / "info" / "exclude", text);
  touch(ws_ / later / ".gitignore", text);
  for (const std::string& dir : order) touch(ws_ / dir / "a.log");

  testsupport::LogCapture log("kavro_tools=warn");
  std::set<std::string> walked;
  for (auto& f : walked_files(ws_, false, {.rule_text = filler.size()})) {
    if (!f.starts_with(nested + "/.git/")) walked.insert(f);
  }
  EXPECT_EQ(walked,
            (std::set<std::string>{".gitignore", ".ignore", "a.log", later + "/.gitignore"}));
  const auto warned = log.lines_with("of rule text in one search");
  ASSERT_EQ(warned.size(), 1u) << log.text();
  EXPECT_TRUE(warned[0].contains(fmt::format(" first={}/.gitignore ", ws_.string()))) << warned[0];
  EXPECT_TRUE(warned[0].contains(" files_left_out=1 ")) << warned[0];
}

// What a walk observed of its ignore files, for the tests of what it keeps.
struct WalkSeen {
  std::set<std::string> files;
  std::vector<std::string> warnings;
  std::size_t parsed = 0;     // files parsed
  std::size_t most_held = 0;  // parsed files held at once
  std::size_t most_kept = 0;  // bytes of files met once kept at once, always within budget
  std::size_t held_at_end = 0;
};

WalkSeen walk_and_watch(const fs::path& dir, WalkLimits limits) {
  testsupport::LogCapture log("kavro_tools=warn");
  WalkSeen out;
  {
    WorkspaceWalk walk(dir, limits);
    for (auto step = walk.next(); step != WorkspaceWalk::Step::kEnd; step = walk.next()) {
      EXPECT_EQ(step, WorkspaceWalk::Step::kEntry) << walk.error();
      out.most_held = std::max(out.most_held, walk.rule_files_held());
      out.most_kept = std::max(out.most_kept, walk.kept_bytes());
      EXPECT_LE(walk.kept_bytes(), walk.kept_budget());
      if (walk.entry().type == EntryType::kFile) {
        out.files.insert(relative_path_text(walk.entry().rel));
      }
    }
    out.parsed = walk.files_parsed();
    out.held_at_end = walk.rule_files_held();
  }
  out.warnings = log.lines_with("kavro_tools::walk");
  return out;
}

constexpr std::size_t kKeepAll = static_cast<std::size_t>(-1);

// A walk holds a parsed file while a folder uses it and keeps it afterwards for later folders
// within its budget in bytes, so what it holds follows what it keeps, not how many folders it
// has seen, and a text met again within the budget is taken up, never parsed or counted again.
TEST_F(WorkspaceWalkTest, KeepsParsedIgnoreFilesWithinItsBudget) {
  fs::create_directory(ws_ / ".git");
  constexpr std::size_t kFolders = 300;
  std::set<std::string> visible;
  for (std::size_t i = 0; i < kFolders; ++i) {
    const std::string dir = fmt::format("d{:03}", i);
    touch(ws_ / dir / ".gitignore", fmt::format("n{}\n", i));
    touch(ws_ / dir / fmt::format("n{}", i));
    touch(ws_ / dir / "keep");
    visible.insert({dir + "/.gitignore", dir + "/keep"});
  }
  const WalkSeen all = walk_and_watch(ws_, {});
  EXPECT_EQ(all.files, visible);
  EXPECT_EQ(all.most_held, kFolders);  // a few hundred small files fit the budget
  EXPECT_EQ(all.parsed, kFolders);
  // Each is charged what a file of one rule holds, some hundreds of bytes.
  EXPECT_GT(all.most_kept, kFolders * 256);
  EXPECT_LT(all.most_kept, kFolders * 2048);
  constexpr std::size_t kBudget = 8 * 1024;
  const WalkSeen few = walk_and_watch(ws_, {.kept = kBudget});
  EXPECT_EQ(few.files, visible);
  EXPECT_LE(few.most_kept, kBudget);
  EXPECT_GT(few.most_held, 4u);
  EXPECT_LE(few.most_held, 1 + kBudget * kFolders / all.most_kept);
  const WalkSeen none = walk_and_watch(ws_, {.kept = 0});
  EXPECT_EQ(none.files, visible);
  EXPECT_EQ(none.most_held, 1u);  // the folder's own file only
  EXPECT_EQ(none.most_kept, 0u);

  // Two texts met in turn: parsed once each where both fit what is kept, at most twice each
  // where none does (then kept as texts met again), and either way applied everywhere with
  // nothing said.
  const fs::path cycle = root() / "cycle";
  fs::create_directories(cycle / ".git");
  const std::string a = "*.a\n# the rules of the first kind of folder\n";
  const std::string b = "*.b\n# and of the second\n";
  std::set<std::string> shown;
  for (int i = 0; i < 40; ++i) {
    const std::string dir = fmt::format("c{:02}", i);
    touch(cycle / dir / ".gitignore", i % 2 == 0 ? a : b);
    for (const char* name : {"f.a", "f.b", "f.c"}) touch(cycle / dir / name);
    shown.insert({dir + "/.gitignore", dir + "/f.c", dir + (i % 2 == 0 ? "/f.b" : "/f.a")});
  }
  for (const auto& [kept, parsed] : {std::pair{kKeepAll, 2u}, std::pair{std::size_t{0}, 4u}}) {
    SCOPED_TRACE(kept);
    const WalkSeen seen = walk_and_watch(cycle, {.kept = kept});
    EXPECT_EQ(seen.files, shown);
    EXPECT_LE(seen.parsed, parsed);
    EXPECT_EQ(seen.warnings, std::vector<std::string>{});
  }

  // Siblings holding the same text, one after another: counted once, so a limit of that one
  // text leaves none of them out.
  const fs::path same = root() / "same";
  fs::create_directories(same / ".git");
  const std::string rules = "*.x\n";
  for (const char* dir : {"a", "b", "c"}) {
    touch(same / dir / ".gitignore", rules);
    touch(same / dir / "f.x");
    touch(same / dir / "f.y");
  }
  const WalkSeen siblings = walk_and_watch(same, {.rule_text = rules.size(), .kept = 0});
  EXPECT_EQ(siblings.files, (std::set<std::string>{"a/.gitignore", "a/f.y", "b/.gitignore", "b/f.y",
                                                   "c/.gitignore", "c/f.y"}));
  EXPECT_EQ(siblings.warnings, std::vector<std::string>{});
}

// A text dropped from what the walk keeps and met again is parsed once more, whatever that
// costs, and then kept to the walk's end: so no text is parsed more than twice, none counts
// twice against the rule text, and a tree whose distinct text fits the limit is answered in
// full with nothing said, however many texts it holds.
TEST_F(WorkspaceWalkTest, ADroppedTextMetAgainIsParsedOnceMoreAndKept) {
  fs::create_directory(ws_ / ".git");
  constexpr std::size_t kTexts = 70;
  std::size_t distinct = 0;
  std::set<std::string> visible;
  for (std::size_t k = 0; k < kTexts; ++k) {
    const std::string text = fmt::format("h{}\n# the rules of kind {}\n", k, k);
    distinct += text.size();
    // Two folders of each text, never one inside the other: the first is left, and its file
    // dropped, before the second is met.
    for (const char* copy : {"x", "y"}) {
      const std::string dir = fmt::format("{}{}", copy, k);
      touch(ws_ / dir / ".gitignore", text);
      touch(ws_ / dir / fmt::format("h{}", k));
      touch(ws_ / dir / "plain");
      visible.insert({dir + "/.gitignore", dir + "/plain"});
    }
  }
  const WalkSeen seen = walk_and_watch(ws_, {.rule_text = distinct, .kept = 0});
  EXPECT_EQ(seen.files, visible);
  EXPECT_EQ(seen.warnings, std::vector<std::string>{});
  // Until a text has been met again nothing is kept, so the texts met first are all parsed
  // again; then what is kept grows with what the texts met again hold.
  EXPECT_GT(seen.parsed, kTexts + kTexts / 4);
  EXPECT_LE(seen.parsed, 2 * kTexts);
  EXPECT_EQ(seen.held_at_end, kTexts);
  // A third and fourth meeting of each parses nothing more.
  for (std::size_t k = 0; k < kTexts; ++k) {
    for (const char* copy : {"z", "w"}) {
      touch(ws_ / fmt::format("{}{}", copy, k) / ".gitignore",
            fmt::format("h{}\n# the rules of kind {}\n", k, k));
    }
  }
  const WalkSeen four = walk_and_watch(ws_, {.rule_text = distinct, .kept = 0});
  EXPECT_LE(four.parsed, 2 * kTexts);
  EXPECT_EQ(four.held_at_end, kTexts);
  EXPECT_EQ(four.warnings, std::vector<std::string>{});
}

// Random trees whose folders draw their ignore files from one to thousands of texts, in random
// walk orders, with a random, often tiny, budget for what the walk keeps: the answer and the
// warnings are those of a walk that keeps every parsed file, no text is parsed more than twice,
// and what is kept of the texts met once stays within its budget.
TEST_F(WorkspaceWalkTest, KeepingFewerParsedFilesChangesNoAnswer) {
  for (unsigned seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("tree " + std::to_string(seed));
    std::mt19937 rng(seed);
    const auto pick = [&](std::size_t n) {
      return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
    };
    const fs::path tree = root() / fmt::format("t{}", seed);
    fs::create_directories(tree / ".git");
    // From one text to thousands, evenly over the orders of magnitude.
    const auto text_count = static_cast<std::size_t>(
        std::exp(std::uniform_real_distribution<double>(0.0, std::log(3000.0))(rng)));
    // Each text hides its own names and shows another's; its length varies what it holds.
    std::vector<std::string> texts(std::max<std::size_t>(1, text_count));
    for (std::size_t k = 0; k < texts.size(); ++k) {
      texts[k] = fmt::format("h{}\n*.w{}\n!h{}\n", k, k, pick(texts.size()));
      if (pick(4) == 0) texts[k] += fmt::format("*q{}?z*\n", k);  // a wildcard rule
      texts[k] += std::string(pick(200), '#') + "\n";
    }
    const std::size_t folder_count = std::min<std::size_t>(3000, texts.size() * (1 + pick(4)) + 20);
    std::vector<fs::path> folders = {tree};
    std::vector<bool> used(texts.size());
    std::size_t distinct = 0;
    for (std::size_t i = 0; i < folder_count; ++i) {
      // Names drawn at random, so the file system lists them in no order the texts follow.
      const fs::path dir = folders[pick(folders.size())] / fmt::format("d{}", rng() % 1000000);
      folders.push_back(dir);
      for (const char* file : {".gitignore", ".ignore"}) {
        if (pick(3) == 0) continue;
        const std::size_t k = pick(texts.size());
        touch(dir / file, texts[k]);
        if (!used[k]) distinct += texts[k].size();
        used[k] = true;
      }
      const std::size_t k = pick(texts.size());
      touch(dir / fmt::format("h{}", k));
      touch(dir / fmt::format("x.w{}", k));
      touch(dir / "plain");
    }
    const std::size_t rule_text = pick(2) == 0 ? kIgnoreTextLimit : pick(distinct + 1);
    const std::size_t budgets[] = {0, pick(4000), pick(400000), kKeptRuleBytes};
    const std::size_t kept = budgets[pick(4)];
    SCOPED_TRACE(fmt::format("{} texts, {} folders, rule text {} of {}, kept {}", texts.size(),
                             folder_count, rule_text, distinct, kept));
    const WalkSeen all = walk_and_watch(tree, {.rule_text = rule_text, .kept = kKeepAll});
    const WalkSeen few = walk_and_watch(tree, {.rule_text = rule_text, .kept = kept});
    EXPECT_EQ(few.files, all.files);
    EXPECT_EQ(few.warnings, all.warnings);
    EXPECT_LE(few.parsed, 2 * all.parsed);
  }
}

// Which wildcard rules an entry is checked against, and which file the warning names: the
// user's own files first (the global one, then the work tree's info/exclude, each taking what
// the one before left), then the work tree's ignore files from the outermost in; a work tree
// nested in another is never charged the rules of the one around it, which do not apply there.
TEST_F(WorkspaceWalkTest, WildcardRulesOfEachFileComeOutOfWhatTheFilesBeforeItLeft) {
  const auto rules = [](std::string_view tag, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += fmt::format("*Z{}{}*\n", tag, i);
    return out;
  };
  struct Case {
    std::string_view name;
    std::string global;
    std::string exclude;                                     // of the work tree at the root
    std::vector<std::pair<std::string, std::string>> files;  // below the root; "" for a folder
    std::set<std::string> visible;                           // outside any .git folder
    std::string named;  // the file the warning names, below the root; "" for no warning
    std::size_t left_out = 0;
  };
  const std::vector<Case> cases = {
      {"the work tree's exclude gets what the global file leaves",
       rules("g", 600),
       rules("e", 399) + "h?dden1\nh?dden2\n",
       {{"hidden1", ""}, {"hidden2", ""}, {"plain", ""}},
       {"hidden2", "plain"},
       ".git/info/exclude",
       1},
      {"a file that takes the last of the room is not named",
       rules("g", 400),
       rules("e", 600),
       {{".gitignore", "h?dden\n"}, {"hidden", ""}, {"plain", ""}},
       {".gitignore", "hidden", "plain"},
       ".gitignore",
       1},
      {"a file over the limit on its own is named",
       "",
       "",
       {{".gitignore", rules("r", 1000) + "h?dden\n"}, {"hidden", ""}},
       {".gitignore", "hidden"},
       ".gitignore",
       1},
      {"a nested work tree is not charged the outer one's rules",
       "",
       "",
       {{".gitignore", rules("o", 600)},
        {"sub/.git/HEAD", ""},
        {"sub/.gitignore", rules("s", 599) + "h?dden\n"},
        {"sub/hidden", ""},
        {"sub/plain", ""}},
       {".gitignore", "sub/.gitignore", "sub/plain"},
       "",
       0},
      {"nor the outer one's info/exclude",
       "",
       rules("e", 600),
       {{"sub/.git/HEAD", ""},
        {"sub/.gitignore", rules("s", 599) + "h?dden\n"},
        {"sub/hidden", ""}},
       {"sub/.gitignore"},
       "",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(ws_);
    fs::remove_all(home() / ".config" / "git");
    fs::create_directories(ws_ / ".git" / "info");
    if (!c.global.empty()) touch(home() / ".config" / "git" / "ignore", c.global);
    if (!c.exclude.empty()) touch(ws_ / ".git" / "info" / "exclude", c.exclude);
    for (const auto& [path, text] : c.files) touch(ws_ / path, text);
    testsupport::LogCapture log("kavro_tools=warn");
    std::set<std::string> walked;
    for (auto& f : walked_files(ws_)) {
      if (!f.starts_with(".git/") && !f.starts_with("sub/.git/")) walked.insert(f);
    }
    EXPECT_EQ(walked, c.visible);
    const auto warned = log.lines_with("wildcard rules");
    if (c.named.empty()) {
      EXPECT_EQ(warned, std::vector<std::string>{});
      continue;
    }
    ASSERT_EQ(warned.size(), 1u) << log.text();
    EXPECT_TRUE(warned[0].contains(
        fmt::format(" first={} most_rules_left_out={} ", (ws_ / c.named).string(), c.left_out)))
        << warned[0];
  }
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
                  "(plain names, paths and unanchored endings such as *.o do not count; an "
                  "anchored one such as /*.o does). first={1}/a/.gitignore "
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
                "rules are not applied; split or shorten them. first={}/.gitignore "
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
  const std::string kTail31 = "abcdefghijklmnopqrstuvwxyz01234";
  const std::string kTail200 =
      "abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrst"
      "uvwxyz0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz0123456789abcd"
      "efghijklmnopqrst";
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
      // Ranges as git's matcher reads them: the character before "-" is a member of its own
      // first, so a reversed range holds it alone, in a negated set too.
      {"reversed ranges",
       {{".gitignore", "[z-a]*\n[c-a]x\n[a-\\]]q*\n[!y-b]y\n[b-a-c]w\n"},
        {"zzz", ""},
        {"aaa", ""},
        {"mmm", ""},
        {"cx", ""},
        {"ax", ""},
        {"bx", ""},
        {"aq1", ""},
        {"]q", ""},
        {"by", ""},
        {"yy", ""},
        {"bw", ""},
        {"cw", ""},
        {"-w", ""},
        {"aw", ""}}},
      // git compares the plain head of a rule with a "/" apart and matches the rest alone, so
      // a "**" right after it spans folders.
      {"a plain head before a double star",
       {{".gitignore", "s**/a\nd/t**\n/e**/f\n"},
        {"sub/x/a", ""},
        {"s/q/a", ""},
        {"s/a", ""},
        {"sa", ""},
        {"sxa", ""},
        {"sub/b", ""},
        {"b/s/a", ""},
        {"d/tx/y", ""},
        {"d/u/t", ""},
        {"ex/y/f", ""},
        {"q/e/f", ""}}},
      // A double star before a quoted "/" spans any run, "/" too, but never no folder at all.
      {"a quoted slash after a double star",
       {{".gitignore", "**\\/a\nd/**\\/b\nc/**\\/\n"},
        {"a", ""},
        {"x/a", ""},
        {"x/y/a", ""},
        {"d/b", ""},
        {"d/x/b", ""},
        {"d/x/y/b", ""},
        {"c/x", ""},
        {"c/y/z", ""}}},
      // Plain tails of 30, 31 (the most the rule's first byte holds), 36 and 200 bytes.
      {"long plain tails",
       {{".gitignore", "x?" + kTail31 + "\ny*" + kTail31 + "56789\nw?" + kTail200 + "\nv?" +
                           kTail31.substr(0, 30) + "\nd/?" + kTail31 + "\n"},
        {"xQ" + kTail31, ""},
        {"xQ" + kTail31.substr(1), ""},
        {"xQ" + kTail31 + "5", ""},
        {"yABC" + kTail31 + "56789", ""},
        {"y" + kTail31 + "56789", ""},
        {"yA" + kTail31 + "5678", ""},
        {"wA" + kTail200, ""},
        {"wA" + kTail200.substr(1), ""},
        {"vA" + kTail31.substr(0, 30), ""},
        {"vA" + kTail31.substr(0, 29), ""},
        {"d/x" + kTail31, ""},
        {"e/d/x" + kTail31, ""}}},
      // U+FFFD and a byte that is no UTF-8 inside wildcard rules, each rule in a folder of its
      // own. (A U+FFFD of a rule also stands for such a byte of a name, where git compares
      // bytes; no file here tells the two apart.)
      {"U+FFFD and an invalid byte in wildcard rules",
       {{"p/.gitignore", "r\xEF\xBF\xBD?\n"},
        {"p/r\xEF\xBF\xBDx", ""},
        {"p/rx", ""},
        {"p/r\xEF\xBF\xBD", ""},
        {"p/r\xEF\xBF\xBDxy", ""},
        {"q/.gitignore", "s\xFF*\n[\xFF]t\nt?\xFF\nu?z\n"},
        {"q/s\xFF"
         "abc",
         ""},
        {"q/s\xFF", ""},
        {"q/sabc", ""},
        {"q/\xFFt", ""},
        {"q/at", ""},
        {"q/ta\xFF", ""},
        {"q/tab", ""},
        {"q/u\xFEz", ""},
        {"q/uz", ""}}},
      // A range met at either end, and each class by name, with a character in it and one out.
      {"range ends and named classes",
       {{".gitignore",
         "[a-c]1\n[0-9]2\n[!a-c]3\n[[:alnum:]]a\n[[:alpha:]]b\n[[:blank:]]c\n[[:cntrl:]]d\n"
         "[[:digit:]]e\n[[:graph:]]f\n[[:lower:]]g\n[[:print:]]h\n[[:punct:]]i\n"
         "[[:space:]]j\n[[:upper:]]k\n[[:xdigit:]]l\n"},
        {"a1", ""},
        {"c1", ""},
        {"d1", ""},
        {"02", ""},
        {"92", ""},
        {"c3", ""},
        {"d3", ""},
        {"ka", ""},
        {"-a", ""},
        {"Qb", ""},
        {"5b", ""},
        {"\tc", ""},
        {"_c", ""},
        {"\x01"
         "d",
         ""},
        {"ad", ""},
        {"7e", ""},
        {"ae", ""},
        {"~f", ""},
        {" f", ""},
        {"qg", ""},
        {"Qg", ""},
        {" h", ""},
        {"\x01h", ""},
        {"!i", ""},
        {"ai", ""},
        {"\x0bj", ""},
        {"\x0cj", ""},
        {"\rj", ""},
        {"aj", ""},
        {"Zk", ""},
        {"zk", ""},
        {"Fl", ""},
        {"gl", ""}}},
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
