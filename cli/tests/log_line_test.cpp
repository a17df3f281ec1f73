// A cloned repository chooses its file names, and a refused file's name is logged: a line feed
// in it must not start a line that looks like the program's own, on standard error or in the
// debug log.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "kavro/testsupport/temp_env.hpp"
#include "kavro_process.hpp"

namespace kavro::cli {
namespace {

namespace fs = std::filesystem;
using testing::report;
using testing::text_answer;
using testsupport::read_file;
using testsupport::write_file;

constexpr std::string_view kForged = "2026-01-01T00:00:00.000000Z ERROR kavro::agent: forged";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class LogLineTest : public testing::KavroTest {};

TEST_F(LogLineTest, AFileNameCannotForgeALogLine) {
  fs::create_directories(work_ / ".git");
  write_file(home() / "notes/rule.md", "outside the project");
  // A rule linked outside the project is left out with a WARN line naming it.
  const fs::path rule = work_ / ".kavro/rules" / ("a\n" + std::string(kForged) + "\t.md");
  fs::create_directories(rule.parent_path());
  fs::create_symlink(home() / "notes/rule.md", rule);

  const auto debug_log = home() / ".local/share/kavro/logs/debug.log";
  for (const bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "--verbose: the debug log" : "standard error");
    server_.enqueue(text_answer({"ok"}));
    const auto run = verbose ? kavro({"--verbose", "-p", "hi"}) : kavro({"-p", "hi"});
    EXPECT_EQ(run.status, 0) << report(run);
    const std::string log = verbose ? read_file(debug_log) : run.err;
    int warned = 0;
    for (const auto& line : lines_of(log)) {
      EXPECT_FALSE(line.starts_with(kForged)) << log;
      if (line.find("file left out") == std::string::npos) continue;
      ++warned;
      EXPECT_NE(line.find("a\\u000a" + std::string(kForged) + "\\u0009.md"), std::string::npos)
          << line;
    }
    EXPECT_GE(warned, 1) << log;
  }
}

}  // namespace
}  // namespace kavro::cli
