// Escaping of control characters before text reaches a terminal.
#include "kavro/support/terminal_text.hpp"

#include <gtest/gtest.h>

namespace kavro::support {
namespace {

TEST(EscapeControlChars, Table) {
  struct Case {
    std::string_view in;
    LineBreaks mode;
    std::string_view out;
  };
  const Case cases[] = {
      {"plain text, 中文 ok", LineBreaks::kKeep, "plain text, 中文 ok"},
      {"a\nb\tc", LineBreaks::kKeep, "a\nb\tc"},
      {"a\nb\tc", LineBreaks::kEscape, "a\\u000ab\\u0009c"},
      {"\x1b[2J\r\x07\x7f", LineBreaks::kKeep, "\\u001b[2J\\u000d\\u0007\\u007f"},
      {"c1 \xc2\x9b end", LineBreaks::kKeep, "c1 \\u009b end"},
      {std::string_view("nul\0x", 5), LineBreaks::kKeep, "nul\\u0000x"},
      {"bad \xff byte", LineBreaks::kKeep, "bad \xEF\xBF\xBD byte"},
      {"kept \xEF\xBF\xBD", LineBreaks::kKeep, "kept \xEF\xBF\xBD"},
  };
  // Streaming the input names the failing case.
  for (const auto& c : cases) EXPECT_EQ(escape_control_chars(c.in, c.mode), c.out) << c.in;
}

}  // namespace
}  // namespace kavro::support
