// Rendering of the error report that ends a failed run.
#include "kavro/cli/error_report.hpp"

#include <fmt/format.h>

#include "kavro/support/terminal_text.hpp"

namespace kavro::cli {
namespace {

// Error texts carry what services and files said; none of it may drive the terminal.
void append_indented(std::string& out, std::string_view raw, std::string_view first_prefix,
                     std::size_t continuation) {
  const std::string text = support::escape_control_chars(raw);
  out += first_prefix;
  for (const char c : text) {
    out += c;
    if (c == '\n') out.append(continuation, ' ');
  }
  out += '\n';
}

}  // namespace

std::string format_error_report(const support::Error& error) {
  const auto& chain = error.chain();
  std::string out = "Error: " + support::escape_control_chars(chain.front()) + "\n";
  if (chain.size() == 1) return out;
  out += "\nCaused by:\n";
  if (chain.size() == 2) {
    append_indented(out, chain[1], "    ", 4);
    return out;
  }
  for (std::size_t i = 1; i < chain.size(); ++i) {
    append_indented(out, chain[i], fmt::format("{:>5}: ", i - 1), 7);
  }
  return out;
}

}  // namespace kavro::cli
