// The error report written on standard error when the program fails.
#include "kavro/cli/error_report.hpp"

#include <gtest/gtest.h>

namespace kavro::cli {
namespace {

TEST(ErrorReport, Layouts) {
  struct Case {
    support::Error error;
    std::string expected;
  };
  const Case cases[] = {
      {support::Error("print mode requires a prompt argument"),
       "Error: print mode requires a prompt argument\n"},
      {support::Error("resume session x", {"session not found: x"}),
       "Error: resume session x\n\nCaused by:\n    session not found: x\n"},
      {support::Error("failed to load configuration", {"a", "b"}),
       "Error: failed to load configuration\n\nCaused by:\n    0: a\n    1: b\n"},
      {support::Error("top", {"one\ntwo"}), "Error: top\n\nCaused by:\n    one\n    two\n"},
      {support::Error("top", {"a\nb", "c"}),
       "Error: top\n\nCaused by:\n    0: a\n       b\n    1: c\n"},
      {support::Error("top", {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}),
       "Error: top\n\nCaused by:\n    0: 0\n    1: 1\n    2: 2\n    3: 3\n    4: 4\n    5: 5\n"
       "    6: 6\n    7: 7\n    8: 8\n    9: 9\n   10: 10\n"},
      // A service's error body cannot drive the terminal.
      {support::Error("LLM error: \x1b]0;title\x07", {"body\r\x1b[2J\tend"}),
       "Error: LLM error: \\u001b]0;title\\u0007\n\nCaused by:\n    body\\u000d\\u001b[2J\tend\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_error_report(c.error), c.expected);
}

// to_error accepts any value with message() and causes(); context() puts the new text on top, so
// the subsystem's own message becomes cause 0 and its causes follow it.
TEST(ErrorReport, ContextStacksAboveSubsystemCauses) {
  struct Fake {
    std::string message() const { return "failed to read /x: denied"; }
    std::vector<std::string> causes() const { return {"inner"}; }
  };
  const auto error = to_error(Fake{}).context("failed to load configuration");
  EXPECT_EQ(format_error_report(error),
            "Error: failed to load configuration\n\nCaused by:\n    0: failed to read /x: "
            "denied\n    1: inner\n");
}

}  // namespace
}  // namespace kavro::cli
