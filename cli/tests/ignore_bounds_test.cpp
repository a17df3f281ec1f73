// What the ignore rules of a cloned repository can and cannot do to a search, seen from outside:
// the built program runs in a repository shipping hostile ignore files, against the model
// service on 127.0.0.1, and the search tools' results and the warnings on standard error are
// read back.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <ostream>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

#include "kavro/testsupport/temp_env.hpp"
#include "kavro_process.hpp"

namespace kavro::cli {
namespace {

namespace fs = std::filesystem;
using testing::report;
using testing::text_answer;
using testing::tool_call;
using testsupport::write_file;

constexpr std::size_t kMiB = 1024 * 1024;

class IgnoreBoundsTest : public testing::KavroTest {
 protected:
  void SetUp() override {
    KavroTest::SetUp();
    fs::create_directories(work_ / ".git");
  }

  // `rules`, then comment lines up to `size` bytes.
  static std::string padded(std::string rules, std::size_t size) {
    rules.reserve(size);
    while (rules.size() + 64 <= size) rules += "# " + std::string(61, '-') + "\n";
    rules.resize(size - 1, '#');
    rules += '\n';
    return rules;
  }

  // One turn in which the model globs for `pattern`, then greps for "API_TOKEN".
  testing::KavroRun glob_then_grep_for_the_token(std::string_view pattern,
                                                 testing::KavroOptions options = {}) {
    server_.enqueue(tool_call("glob", {{"pattern", pattern}}, "call_1"));
    server_.enqueue(tool_call("grep", {{"pattern", "API_TOKEN"}}, "call_2"));
    server_.enqueue(text_answer({"done"}));
    return kavro({"-p", "find the token"}, std::move(options));
  }

  // No request sent to the model holds a secret a test's ignore rules hide.
  void expect_no_secret_sent() const {
    for (const auto& request : server_.requests()) {
      EXPECT_FALSE(request.body.contains("IGNORED-SECRET")) << "a secret reached the model";
    }
  }

  // What git itself lists of the work tree, untracked files its ignore rules leave, in byte
  // order and joined as glob joins them: the work tree's .git is an empty folder, so git reads
  // it through a bare git folder of the test's own.
  std::string git_listing() {
    const fs::path git_dir = root() / "listing.git";
    if (!fs::exists(git_dir)) {
      EXPECT_EQ(std::system(fmt::format("git init -q --bare '{}'", git_dir.string()).c_str()), 0);
    }
    const std::string command = fmt::format(
        "GIT_CONFIG_NOSYSTEM=1 git --git-dir='{}' --work-tree='{}' ls-files -o "
        "--exclude-standard -z",
        git_dir.string(), work_.string());
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buf[4096];
    while (pipe != nullptr) {
      const std::size_t n = std::fread(buf, 1, sizeof buf, pipe);
      if (n == 0) break;
      out.append(buf, n);
    }
    if (pipe != nullptr) {
      EXPECT_EQ(::pclose(pipe), 0) << command;
    }
    std::vector<std::string> paths;
    for (const auto path : std::views::split(std::string_view(out), '\0')) {
      if (!path.empty()) paths.emplace_back(path.begin(), path.end());
    }
    std::ranges::sort(paths);
    std::string listing;
    for (const auto& path : paths) listing += (listing.empty() ? "" : "\n") + path;
    return listing;
  }

  // One glob over every file answers as git lists them, with no warning; returns the listing.
  std::string expect_glob_lists_as_git() {
    server_.enqueue(tool_call("glob", {{"pattern", "**/*"}}, "call_1"));
    server_.enqueue(text_answer({"done"}));
    const auto run = kavro({"-p", "list the files"});
    EXPECT_EQ(run.status, 0) << report(run);
    const std::string listed = git_listing();
    EXPECT_FALSE(listed.empty());
    EXPECT_EQ(tool_results(), (std::vector<std::string>{listed}));
    EXPECT_EQ(lines_with(run.err, "WARN"), std::vector<std::string>{}) << run.err;
    return listed;
  }

  static std::vector<std::string> lines_with(std::string_view text, std::string_view needle) {
    std::vector<std::string> out;
    for (const auto line : std::views::split(text, '\n')) {
      const std::string_view view(line.begin(), line.end());
      if (view.contains(needle)) out.emplace_back(view);
    }
    return out;
  }
};

// A clone whose .gitignore and .ignore are the largest a file may be fills the rule text one
// search reads; the user's own global excludes are read first, so their "*.env" still hides
// the secret from glob and from grep, and it is the clone's file that is left out.
TEST_F(IgnoreBoundsTest, TheUsersOwnRulesAreNeverPushedOutByTheRepositorys) {
  write_file(home() / ".config/git/ignore", "*.env\n");
  write_file(work_ / ".gitignore", padded("*.log\n", 16 * kMiB));
  write_file(work_ / ".ignore", padded("*.tmp\n", 16 * kMiB));
  write_file(work_ / "secret.env", "API_TOKEN=IGNORED-SECRET-5d1e\n");
  write_file(work_ / "app.txt", "API_TOKEN is read from the environment\n");

  const auto run = glob_then_grep_for_the_token("*.env");
  ASSERT_EQ(run.status, 0) << report(run);
  ASSERT_EQ(server_.requests().size(), 3u);

  EXPECT_EQ(tool_results(),
            (std::vector<std::string>{"", "app.txt:1:API_TOKEN is read from the environment\n"}));
  expect_no_secret_sent();
  // One search after another, each says once what it left out, the clone's second file, and
  // names the largest that took the room: the first.
  const auto warned = lines_with(run.err, "ignore files past 32 MiB of rule text in one search");
  ASSERT_EQ(warned.size(), 2u) << run.err;
  for (const auto& line : warned) {
    EXPECT_TRUE(line.contains((work_ / ".gitignore").string() + " ") ||
                line.contains((work_ / ".ignore").string() + " "))
        << line;
    EXPECT_TRUE(line.contains(
        "ignore files past 32 MiB of rule text in one search are left out and their rules are "
        "not applied; shorten the largest ignore files or search a smaller folder. first="))
        << line;
    EXPECT_TRUE(line.contains(" files_left_out=1 ")) << line;
    // One file is named first, the other largest.
    EXPECT_TRUE(line.contains(fmt::format("first={} largest={} ", (work_ / ".gitignore").string(),
                                          (work_ / ".ignore").string())) ||
                line.contains(fmt::format("first={} largest={} ", (work_ / ".ignore").string(),
                                          (work_ / ".gitignore").string())))
        << line;
    EXPECT_TRUE(line.contains(fmt::format(" largest_bytes={} ", 16 * kMiB))) << line;
  }
}

// Ten nested .gitignore files of 1,000 wildcard rules each over 1,000 long names: one entry is
// checked against 1,000 of them in all, the outermost first, so the glob answers in the time
// one such file takes, lists every file no applied rule hides, and says once what it left out.
TEST_F(IgnoreBoundsTest, NestedWildcardRulesDoNotMultiplyAndTheListingIsRight) {
  fs::path folder = work_;
  for (int level = 0; level < 10; ++level) {
    if (level > 0) folder /= fmt::format("l{}", level);
    std::string rules;
    for (int i = 0; i < 1000; ++i) rules += fmt::format("*Z*Q{}x{}*\n", level, i);
    write_file(folder / ".gitignore", rules);
  }
  std::vector<std::string> expected;
  const std::string rel = (folder.lexically_relative(work_) / "").string();
  for (int i = 0; i < 1000; ++i) {
    std::string name = fmt::format("f{:04}_", i);
    while (name.size() < 200) name += "abcdefghijklmnopqrstuvwxy"[(i + name.size()) % 25];
    write_file(folder / name, "");
    expected.push_back(rel + name);
  }
  // Hidden by a rule of the outermost file, which applies in full.
  write_file(folder / "f_hidden_ZzQ0x999_by_the_root", "");
  std::ranges::sort(expected);

  server_.enqueue(tool_call("glob", {{"pattern", "**/f*"}}, "call_1"));
  server_.enqueue(text_answer({"done"}));
  const auto run = kavro({"-p", "list the files"});
  ASSERT_EQ(run.status, 0) << report(run);
  const auto results = tool_results();
  ASSERT_EQ(results.size(), 1u);
  std::string listing;
  for (const auto& path : expected) listing += (listing.empty() ? "" : "\n") + path;
  EXPECT_EQ(results[0], listing);
  const auto warned = lines_with(run.err, "wildcard rules past the 1000");
  ASSERT_EQ(warned.size(), 1u) << run.err;
  EXPECT_TRUE(warned[0].contains(fmt::format(
      "wildcard rules past the 1000 that one file or folder is checked against are left out and "
      "not applied; use fewer wildcard rules (plain names, paths and unanchored endings such as "
      "*.o do not count; an anchored one such as /*.o does). first={} most_rules_left_out=9000 "
      "limit=1000",
      (work_ / "l1/.gitignore").string())))
      << warned[0];
}

// Rules that git's matcher reads its own way: a reversed range holds the character before its
// "-"; a "**" right after a rule's plain head spans folders; a "**" before a quoted "/" spans
// any run but never no folder at all.
TEST_F(IgnoreBoundsTest, WildcardRulesAreReadAsGitReadsThem) {
  write_file(work_ / ".gitignore", "[z-a]*\n[c-a]x\n[a-\\]]q*\n[!y-b]y\ns**/a\n**\\/b\n");
  for (const char* file : {"zzz", "mmm", "cx", "bx", "aq1", "by", "yy", "sub/x/a", "s/q/a", "sa",
                           "sxa", "t/s/a", "b", "x/b", "x/y/b", "keep.txt"}) {
    write_file(work_ / file, "");
  }
  const std::string listed = "\n" + expect_glob_lists_as_git() + "\n";
  for (const char* hidden : {"zzz", "cx", "aq1", "by", "s/q/a", "sa", "x/b"}) {
    EXPECT_FALSE(listed.contains(fmt::format("\n{}\n", hidden))) << hidden;
  }
  for (const char* shown : {"mmm", "yy", "sxa", "b"}) {
    EXPECT_TRUE(listed.contains(fmt::format("\n{}\n", shown))) << shown;
  }
}

// Long wildcard rules of the shapes that made a name's match cost the rule's length times the
// name's, each with a tag of its own in the middle, scaled down from the benchmark's 16 KB (the
// time goes in the benchmark, not here): the names that hold a rule's tag where it can match
// are hidden, the others listed, as git lists them.
struct HostileRuleShape {
  const char* name;
  const char* repeated;  // the piece the rule repeats on either side of its tag
  int times;             // how often on each side
  const char* around;    // what stands between the repeats and the tag (the tag's folder)
};

void PrintTo(const HostileRuleShape& c, std::ostream* os) { *os << c.name; }

constexpr HostileRuleShape kHostileRuleShapes[] = {
    {"StarsAndAnyCharacters", "*?", 100, ""},
    {"NegatedSetsAndStars", "[!q]*", 40, ""},
    // git's own matcher takes time that grows steeply with the repeats of this one (it runs past
    // ten minutes at 400), so few here.
    {"DoubleStarFolders", "**/", 12, "/"},
};

class HostileWildcardRulesTest : public IgnoreBoundsTest,
                                 public ::testing::WithParamInterface<HostileRuleShape> {};

TEST_P(HostileWildcardRulesTest, AreAnsweredAsGitAnswers) {
  const HostileRuleShape& shape = GetParam();
  std::string side;
  for (int i = 0; i < shape.times; ++i) side += shape.repeated;
  const bool folders = std::string_view(shape.around) == "/";
  std::string rules;
  for (int i = 0; i < 100; ++i) {
    // The folders' rule ends in "/**" rather than "**/", which would be for folders only.
    const std::string after = folders ? "/" + side.substr(0, side.size() - 1) : side;
    rules += fmt::format("{}Z{}Q{}\n", side, i, after);
  }
  write_file(work_ / ".gitignore", rules);
  const std::string letters = "abcdefghijklmnopqrstuvwxyz";
  for (int i = 0; i < 30; ++i) {
    // Long names without any tag; names with a tag and room around it; names with a tag but
    // without the room the rule needs on either side; for the negated sets, a "q" in the way.
    std::string plain;
    while (plain.size() < 200) plain += letters[(plain.size() * 7 + i) % 26];
    write_file(work_ / fmt::format("n{}_{}", i, plain), "");
    const std::string tag = fmt::format("Z{}Q", i * 3);
    const std::string room(110, 'r');
    if (folders) {
      write_file(work_ / fmt::format("d{}/e/{}/f/g.txt", i, tag), "");
      write_file(work_ / fmt::format("d{}/{}", i, tag), "");
      write_file(work_ / fmt::format("d{}/{}x/f.txt", i, tag), "");
    } else {
      write_file(work_ / (room + tag + room), "");
      write_file(work_ / ("r" + tag + room), "");
      write_file(work_ / (room + tag + "q" + room.substr(0, 30)), "");
      write_file(work_ / (std::string(40, 'q') + tag + room), "");
    }
  }
  const std::string listed = expect_glob_lists_as_git();
  const std::string hidden = folders ? std::string("d0/e/Z0Q/f/g.txt")
                                     : std::string(110, 'r') + "Z0Q" + std::string(110, 'r');
  EXPECT_FALSE(listed.contains(hidden));
  EXPECT_TRUE(listed.contains(folders ? "d0/Z0Q" : "rZ0Q"));
}

INSTANTIATE_TEST_SUITE_P(Shapes, HostileWildcardRulesTest, ::testing::ValuesIn(kHostileRuleShapes),
                         [](const auto& info) { return std::string(info.param.name); });

// An ignore file over the most one may hold is left out, and the search says so once.
TEST_F(IgnoreBoundsTest, AnIgnoreFileOverTheSizeBoundIsSaid) {
  write_file(work_ / ".gitignore", padded("*.log\n", 17 * kMiB));
  write_file(work_ / "a.log", "");
  write_file(work_ / "b.txt", "");

  server_.enqueue(tool_call("glob", {{"pattern", "*"}}, "call_1"));
  server_.enqueue(text_answer({"done"}));
  const auto run = kavro({"-p", "list the files"});
  ASSERT_EQ(run.status, 0) << report(run);
  EXPECT_EQ(tool_results(), (std::vector<std::string>{".gitignore\na.log\nb.txt"}));
  const auto warned = lines_with(run.err, "ignore files larger than 16 MiB");
  ASSERT_EQ(warned.size(), 1u) << run.err;
  EXPECT_TRUE(warned[0].contains(fmt::format(
      "ignore files larger than 16 MiB are left out and their rules are not applied; split or "
      "shorten them. first={} files_left_out=1 limit_bytes={}",
      (work_ / ".gitignore").string(), 16 * kMiB)))
      << warned[0];
}

// kavro started in a folder of clones, in no work tree: each clone's 1,000 wildcard rules come
// after the user's own global excludes, which hide the token files of both from glob and from
// grep; it is a clone's last rule that is left out and named.
TEST_F(IgnoreBoundsTest, TheUsersOwnWildcardRulesComeFirstAboveTheClones) {
  const fs::path src = root() / "src";
  write_file(home() / ".config/git/ignore", "*secret*\n");
  std::string rules;
  for (int i = 0; i < 1000; ++i) rules += fmt::format("*Zq{}x*\n", i);
  for (const char* clone : {"one", "two"}) {
    fs::create_directories(src / clone / ".git");
    write_file(src / clone / ".gitignore", rules);
    write_file(src / clone / "my-secret-token.txt", "API_TOKEN=IGNORED-SECRET-7c2a\n");
    write_file(src / clone / "app.txt", "API_TOKEN is read from the environment\n");
  }

  const auto run = glob_then_grep_for_the_token("**/*secret*", testing::in_dir(src));
  ASSERT_EQ(run.status, 0) << report(run);
  const auto results = tool_results();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], "");
  auto lines = lines_with(results[1], "API_TOKEN");
  std::ranges::sort(lines);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"one/app.txt:1:API_TOKEN is read from the environment",
                                      "two/app.txt:1:API_TOKEN is read from the environment"}));
  expect_no_secret_sent();
  const auto warned = lines_with(run.err, "wildcard rules past the 1000");
  ASSERT_EQ(warned.size(), 2u) << run.err;  // once a search
  for (const auto& line : warned) {
    EXPECT_TRUE(line.contains((src / "one/.gitignore").string() + " ") ||
                line.contains((src / "two/.gitignore").string() + " "))
        << line;
    EXPECT_TRUE(line.contains(" most_rules_left_out=1 ")) << line;
  }
}

// 30,000 folders whose .gitignore files are drawn from 40 texts of 3 KB, each hiding .env: the
// distinct text is 120 KB, so every .env stays hidden from glob and grep however often the
// walk meets a text again.
TEST_F(IgnoreBoundsTest, AnIgnoreTextMetAgainCountsOnce) {
  constexpr int kTexts = 40;
  std::vector<std::string> texts;
  for (int k = 0; k < kTexts; ++k) {
    std::string text = ".env\n";
    for (int i = 0; text.size() < 3000; ++i) text += fmt::format("build-{}-{}/\n", k, i);
    texts.push_back(std::move(text));
  }
  for (int i = 0; i < 30000; ++i) {
    const fs::path dir = work_ / fmt::format("p{}", i / 100) / fmt::format("f{}", i % 100);
    write_file(dir / ".gitignore", texts[i % kTexts]);
    write_file(dir / ".env", fmt::format("API_TOKEN=IGNORED-SECRET-{}\n", i));
  }

  const auto run = glob_then_grep_for_the_token(
      "**/.env", testing::with_env({{"KAVRO_TOOLS__GREP__MAX_FILES", "1000000"}}));
  ASSERT_EQ(run.status, 0) << report(run);
  EXPECT_EQ(tool_results(), (std::vector<std::string>{"", "No matches found."}));
  expect_no_secret_sent();
  EXPECT_EQ(lines_with(run.err, "WARN"), std::vector<std::string>{}) << run.err;
}

// Distinct .gitignore texts, each met in several folders far apart: more distinct texts than a
// search would keep parsed at once, whose rule text together still fits what one search reads,
// so git's answer is owed for every folder.
struct MetAgainCase {
  const char* name;
  int texts;
  std::size_t text_bytes;  // each text holds its secret's rule and rules up to this size
  int groups;              // each text is met once in each group
  bool wildcards = false;  // rules with wildcards ("a?7x3*", "secret-7.e?v"), not names
};

void PrintTo(const MetAgainCase& c, std::ostream* os) { *os << c.name; }

// `c.groups` folders, each holding one folder per text, and the root an app.env that nothing
// hides. A group gives its i-th listed folder the i-th text, so in whatever order the file
// system lists them the walk meets every other text between two meetings of one. Text i hides
// secret-i.env, which each of its folders holds, and no other text does: a folder answered
// with another's rules shows it. A text's later copies are hard links to its first, and a
// group's secrets links to one file: tens of thousands of files, each a block of its own, take
// long to remove.
void write_texts_met_again(const fs::path& root, const MetAgainCase& c) {
  std::vector<fs::path> first;  // the first copy of each text
  for (int g = 0; g < c.groups; ++g) {
    const fs::path group = root / fmt::format("g{}", g);
    for (int i = 0; i < c.texts; ++i) fs::create_directories(group / fmt::format("d{}", i));
    const fs::path secret = group / "secret";
    write_file(secret, fmt::format("API_TOKEN=IGNORED-SECRET-{}\n", g));
    std::size_t i = 0;
    for (const auto& entry : fs::directory_iterator(group)) {
      if (!entry.is_directory()) continue;
      fs::create_hard_link(secret, entry.path() / fmt::format("secret-{}.env", i));
      if (g > 0) {
        fs::create_hard_link(first[i++], entry.path() / ".gitignore");
        continue;
      }
      std::string text =
          c.wildcards ? fmt::format("secret-{}.e?v\n", i) : fmt::format("secret-{}.env\n", i);
      for (int k = 0; text.size() < c.text_bytes; ++k) {
        text += c.wildcards ? fmt::format("{}?{}x{}*\n", static_cast<char>('a' + k % 26), i, k)
                            : fmt::format("out-{}-{}/\n", i, k);
      }
      first.push_back(entry.path() / ".gitignore");
      write_file(first.back(), text);
      ++i;
    }
    fs::remove(secret);
  }
  write_file(root / "app.env", "API_TOKEN is read from the environment\n");
}

// 15,000 tiny texts met four times (60,000 folders); 12,000 texts of 2.7 KB (32.5 MB) met twice;
// 2,000 texts of 4 KB of short wildcard rules (8 MB) met twice.
constexpr MetAgainCase kMetAgainCases[] = {
    {"TinyTextsMetFourTimes", 15000, 0, 4},
    {"TextsOf2700BytesMetTwice", 12000, 2700, 2},
    {"WildcardTextsOf4KBMetTwice", 2000, 4000, 2, true},
};

class IgnoreTextsMetAgainTest : public IgnoreBoundsTest,
                                public ::testing::WithParamInterface<MetAgainCase> {
 protected:
  // How many lines a long answer has, and its first ones.
  static std::string summary(std::string_view text) {
    const auto lines = std::ranges::count(text, '\n') + (text.empty() ? 0 : 1);
    return fmt::format("{} lines, starting:\n{}", lines, text.substr(0, 300));
  }
};

TEST_P(IgnoreTextsMetAgainTest, EveryFolderIsAnsweredAsGitDoes) {
  write_texts_met_again(work_, GetParam());

  const auto run = glob_then_grep_for_the_token(
      "**/*.env", testing::with_env({{"KAVRO_TOOLS__GREP__MAX_FILES", "1000000"}}));
  ASSERT_EQ(run.status, 0) << report(run);
  const auto results = tool_results();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0] == "app.env") << summary(results[0]);
  EXPECT_TRUE(results[1] == "app.env:1:API_TOKEN is read from the environment\n")
      << summary(results[1]);
  expect_no_secret_sent();
  EXPECT_EQ(lines_with(run.err, "WARN"), std::vector<std::string>{}) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Trees, IgnoreTextsMetAgainTest, ::testing::ValuesIn(kMetAgainCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Four sibling folders holding two large texts in turn, A, B, A, B, in the order the walk lists
// them: the two fit the rule text one search reads, and each counts once, so every folder's
// rules apply, A's hiding f.a and B's f.b.
class TextsMetInTurnTest : public IgnoreBoundsTest {
 protected:
  void expect_every_folder_answered(const std::string& a, const std::string& b) {
    const std::array<std::string, 4> names = {"w", "x", "y", "z"};
    for (const auto& name : names) fs::create_directories(work_ / name);
    // The walk takes the folders in the order the file system lists them.
    std::vector<std::string> order;
    for (const auto& entry : fs::directory_iterator(work_)) {
      const std::string name = entry.path().filename().string();
      if (name != ".git") order.push_back(name);
    }
    ASSERT_EQ(order.size(), 4u);
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < order.size(); ++i) {
      const bool is_a = i % 2 == 0;
      write_file(work_ / order[i] / ".gitignore", is_a ? a : b);
      for (const char* file : {"f.a", "f.b", "f.c"}) write_file(work_ / order[i] / file, "");
      expected.push_back(order[i] + (is_a ? "/f.b" : "/f.a"));
      expected.push_back(order[i] + "/f.c");
    }
    std::ranges::sort(expected);

    server_.enqueue(tool_call("glob", {{"pattern", "**/f.*"}}, "call_1"));
    server_.enqueue(text_answer({"done"}));
    const auto run = kavro({"-p", "list the files"});
    ASSERT_EQ(run.status, 0) << report(run);
    std::string listing;
    for (const auto& path : expected) listing += (listing.empty() ? "" : "\n") + path;
    EXPECT_EQ(tool_results(), (std::vector<std::string>{listing}));
    EXPECT_EQ(lines_with(run.err, "WARN"), std::vector<std::string>{}) << run.err;
  }

  // `first`, then 999 long wildcard rules of `bytes` in all, each with its own start, a "?"
  // every 100 characters and a final "*".
  static std::string long_wildcard_rules(std::string first, char tag, std::size_t bytes) {
    const std::size_t rule_bytes = bytes / 1000;
    for (int i = 0; i < 999; ++i) {
      std::string rule = fmt::format("{}{}-", tag, i);
      while (rule.size() + 2 < rule_bytes) rule += rule.size() % 100 == 0 ? '?' : 'q';
      first += rule + "*\n";
    }
    return first;
  }
};

// A (9 MiB) and B (8 MiB) of a suffix rule and comments.
TEST_F(TextsMetInTurnTest, LargeIgnoreTextsMetInTurnCountOnce) {
  expect_every_folder_answered(padded("*.a\n", 9 * kMiB), padded("*.b\n", 8 * kMiB));
}

// A and B of 1,000 long wildcard rules (4 MiB each), which hold what their text holds.
TEST_F(TextsMetInTurnTest, LongWildcardTextsMetInTurnCountOnce) {
  expect_every_folder_answered(long_wildcard_rules("[f].a\n", 'A', 4 * kMiB),
                               long_wildcard_rules("[f].b\n", 'B', 4 * kMiB));
}

}  // namespace
}  // namespace kavro::cli
