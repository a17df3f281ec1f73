/*
 * Checks debug_quote against a table: each input must come back in double quotes, with quotes,
 * backslashes and control bytes escaped.
 */
#include "kavro/support/debug_quote.hpp"

#include <gtest/gtest.h>

namespace kavro::support {
namespace {

TEST(DebugQuote, EscapesWhatCouldEndTheQuoteOrDriveATerminal) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(say "hi" \o/)", R"("say \"hi\" \\o/")"},
      {std::string_view("a\nb\rc\td\0e", 9), R"("a\nb\rc\td\0e")"},
      {"\x01\x1b[31m\x7f", R"("\u{1}\u{1b}[31m\u{7f}")"},
      {"next\xc2\x85line", R"("next\u{85}line")"},                   // C1 control
      {"caf\xc3\xa9 \xe4\xb8\xad", "\"caf\xc3\xa9 \xe4\xb8\xad\""},  // printable text stays
      {"bad\xff", "\"bad\xef\xbf\xbd\""},                            // invalid UTF-8 replaced
  };
  for (const Case& c : cases) EXPECT_EQ(debug_quote(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kavro::support
