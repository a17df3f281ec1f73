// The line search on arbitrary expressions and text. Its fast paths (a literal to pick out
// candidate lines, the whole-buffer form, counting a block's lines once for several searchers)
// must answer as matching each line on its own does; three oracles hold them to it.
// - A search of the whole text finds the lines, with their numbers, that the per-line path
//   finds, and so does the text cut into blocks at line ends, each block's lines counted once.
// - A line matches on its own exactly when the search reports it.
// - Where the expression is a plain word, a definition-style template ending with it matches
//   only lines that a search for the word picks out.
// Input: a selector byte, the expression, then "\n--\n", then the text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_input.hpp"
#include "search_grep.hpp"

namespace {

using kavro::tools::LineRegex;
using kavro::tools::LineSearcher;
using kavro::tools::LineSink;
// Copies: the text of a UTF-16 file lives only as long as its search.
using Lines = std::vector<std::pair<std::uint64_t, std::string>>;

class Collect final : public LineSink {
 public:
  bool on_line(std::uint64_t number, std::string_view line) override {
    lines.emplace_back(number, std::string(line));
    return true;
  }
  Lines lines;
};

bool is_word(std::string_view text) {
  return text.size() >= 2 && std::ranges::all_of(text, [](char c) {
           const auto b = static_cast<unsigned char>(c);
           return b >= 0x80 || b == '_' || (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') ||
                  (b >= 'A' && b <= 'Z');
         });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavro::fuzz::FuzzInput input(data, size);
  const std::uint8_t cut = input.byte();
  const std::string_view pattern = input.until("\n--\n");
  const std::string_view text = input.rest();
  auto regex = LineRegex::compile(pattern);
  if (!regex) return 0;
  LineSearcher searcher(*regex);
  Collect by_line;
  searcher.search_bytes_by_line(text, by_line);
  Collect whole;
  searcher.search_bytes(text, whole);
  if (whole.lines != by_line.lines) std::abort();

  // A byte-order mark changes the text before the search; the rest holds for plain text.
  if (text.starts_with("\xEF\xBB\xBF") || text.starts_with("\xFF\xFE") ||
      text.starts_with("\xFE\xFF")) {
    return 0;
  }
  if (kavro::tools::count_lines(text) !=
      static_cast<std::uint64_t>(std::ranges::count(text, '\n')) +
          (!text.empty() && text.back() != '\n' ? 1 : 0)) {
    std::abort();
  }

  // Blocks end after a "\n", every `step` lines; only the last may end without one.
  const std::size_t step = 1 + cut % 8;
  Collect blocks;
  searcher.begin_file();
  std::size_t start = 0;
  std::size_t seen = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const bool end = i == text.size();
    if (!end && (text[i] != '\n' || ++seen % step != 0)) continue;
    const std::string_view block = text.substr(start, end ? text.size() - start : i + 1 - start);
    const bool go_on = cut & 0x80
                           ? searcher.scan_block(block, blocks)
                           : searcher.scan_block(block, blocks, kavro::tools::count_lines(block));
    if (!go_on) std::abort();
    start = i + 1;
  }
  if (blocks.lines != by_line.lines) std::abort();

  std::vector<std::string_view> lines;
  for (std::size_t from = 0; from < text.size();) {
    const std::size_t nl = std::min(text.find('\n', from), text.size());
    lines.push_back(text.substr(from, nl - from));
    from = nl + 1;
  }
  std::size_t next = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const bool reported = next < by_line.lines.size() && by_line.lines[next].first == i + 1;
    next += reported ? 1 : 0;
    if (searcher.matches_line(lines[i]) != reported) std::abort();
    // Where the linear matcher decides, the backtracking engine agrees unless it ran out of
    // steps (a searcher of its own, whose reserve is whole).
    LineSearcher alone(*regex);
    const auto backtracking = alone.backtracking_matches_line(lines[i]);
    if (backtracking && *backtracking != reported) std::abort();
  }

  if (is_word(pattern)) {
    auto definition = LineRegex::compile("\\bfn\\s+" + std::string(pattern) + "\\b");
    if (!definition) return 0;
    LineSearcher template_search(*definition);
    Collect defined;
    template_search.search_bytes_by_line(text, defined);
    std::size_t k = 0;
    for (const auto& line : defined.lines) {
      while (k < whole.lines.size() && whole.lines[k].first < line.first) ++k;
      if (k == whole.lines.size() || whole.lines[k].first != line.first) std::abort();
    }
  }
  return 0;
}
