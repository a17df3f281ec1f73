// The line search on arbitrary expressions and text. Its fast paths (a literal to pick out
// candidate lines, the whole-buffer form, counting a block's lines once for several searchers,
// the linear matcher in front of the backtracking engine) must answer as matching each line on
// its own does; these oracles hold them to it.
// - A search of the whole text finds the lines, with their numbers, that the per-line path
//   finds, and so does the text cut into blocks at line ends, each block's lines counted once,
//   and so does the block reader, whose blocks end where its 1 MiB buffer does (a long line
//   before the text moves that edge through it).
// - A line matches on its own exactly when the search reports it, and the backtracking engine
//   alone agrees with the search on every line (past ASCII and invalid UTF-8 included) where
//   it has the steps to decide.
// - Where the expression is a plain word, a definition-style template ending with it matches
//   only lines that a search for the word picks out.
// A line whose decision ran out of the search's budget is neither a match nor a miss: it
// counts against no oracle.
// Input: a selector byte, the expression, then "\n--\n", then the text.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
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
  bool on_undecided(std::uint64_t number) override {
    // Told once, and never of a line also reported.
    if (!undecided.insert(number).second) std::abort();
    return true;
  }
  bool reported(std::uint64_t number) const {
    return std::ranges::any_of(lines, [&](const auto& line) { return line.first == number; });
  }
  Lines lines;
  std::set<std::uint64_t> undecided;
};

// Two searches of one text agree on every line that both decided. Each search spends a
// budget of its own, so one may decide a line that the other left undecided.
bool agree(const Collect& a, const Collect& b) {
  const auto decided = [](const Collect& from, const Collect& other) {
    Lines kept;
    for (const auto& line : from.lines) {
      if (!other.undecided.contains(line.first)) kept.push_back(line);
    }
    return kept;
  };
  for (const auto& line : a.lines) {
    if (a.undecided.contains(line.first)) return false;
  }
  for (const auto& line : b.lines) {
    if (b.undecided.contains(line.first)) return false;
  }
  return decided(a, b) == decided(b, a);
}

// The text after a first line of `filler` bytes, as a file read through the block reader:
// the buffer's first edge then falls inside the text. Lines keep the numbers they have in
// `content` (the filler is line 1).
Collect search_as_file(LineSearcher& searcher, const std::string& content) {
  Collect found;
  const int fd = ::memfd_create("line_search_fuzz", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  for (std::size_t done = 0; done < content.size();) {
    const ssize_t wrote = ::write(fd, content.data() + done, content.size() - done);
    if (wrote <= 0) std::abort();
    done += static_cast<std::size_t>(wrote);
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) std::abort();
  if (!searcher.search_open_file(fd, content.size(), found)) std::abort();
  ::close(fd);
  return found;
}

// The size of the block reader's buffer, where its first block ends at the latest.
constexpr std::size_t kBlockBytes = 1024 * 1024;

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
  if (!agree(whole, by_line)) std::abort();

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
  if (!agree(blocks, by_line)) std::abort();

  // One input in four also crosses the reader's block edge: a filler line puts the edge at
  // `cut`-chosen places in the text, and the whole content searched in memory is the oracle.
  if ((cut & 0x60) == 0x60 && !text.empty()) {
    const std::size_t into = (static_cast<std::size_t>(cut & 0x1F) * text.size()) / 32;
    std::string content(kBlockBytes - 1 - std::min(into, kBlockBytes - 2), '#');
    content += '\n';
    content += text;
    LineSearcher file_searcher(*regex);
    const Collect read = search_as_file(file_searcher, content);
    LineSearcher memory_searcher(*regex);
    Collect in_memory;
    memory_searcher.search_bytes(content, in_memory);
    if (!agree(read, in_memory)) std::abort();
  }

  std::vector<std::string_view> lines;
  for (std::size_t from = 0; from < text.size();) {
    const std::size_t nl = std::min(text.find('\n', from), text.size());
    lines.push_back(text.substr(from, nl - from));
    from = nl + 1;
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (by_line.undecided.contains(i + 1)) continue;
    const bool reported = by_line.reported(i + 1);
    // Fresh searchers, whose budgets are whole.
    LineSearcher one(*regex);
    if (one.matches_line(lines[i]) != reported) std::abort();
    // Wherever the search decided, the backtracking engine agrees unless it ran out of steps:
    // over lines past ASCII and lines that are not UTF-8 too, which the linear matcher now
    // decides for most patterns.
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
      if (whole.undecided.contains(line.first)) continue;
      while (k < whole.lines.size() && whole.lines[k].first < line.first) ++k;
      if (k == whole.lines.size() || whole.lines[k].first != line.first) std::abort();
    }
  }
  return 0;
}
