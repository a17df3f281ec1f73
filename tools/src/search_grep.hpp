// The line search of the grep and definition tools: a PCRE2 expression applied to each line
// of a file (lines end at "\n" and are matched without it), with byte-order-mark handling
// (UTF-8 marks dropped, UTF-16 transcoded; see search_read.hpp) and no binary-file detection.
//
// Patterns come from the model, so matching is bounded. The texts every match must hold are
// found first, by byte scans over each block (search_literal.hpp), and only the lines they
// land on go further; where no text helps, the block goes whole to one engine. RE2, whose
// time is linear in the text, decides every line whose meaning it shares with PCRE2
// (search_linear.hpp); PCRE2 decides the rest within a budget kavro counts itself, and a line
// whose decision runs out of it is reported as undecided, never as not matching. What a
// backtracking engine cannot bound at all (back references, look-ahead, recursion) is refused.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "search_linear.hpp"
#include "search_literal.hpp"
#include "search_read.hpp"
#include "search_syntax.hpp"

namespace kavro::tools {

// A compiled expression: case-sensitive, Unicode-aware (UTF, UCP), invalid UTF-8 in the
// subject never matches, "." does not match a line break. The searchers that use it hold
// their own match state, but its machine code is made the first time one of them matches
// anything, so it and its searchers belong to one thread at a time.
class LineRegex {
 public:
  // The error is PCRE2's message and the offset, e.g. "missing closing parenthesis at
  // offset 1", or for a construct whose cost no engine bounds, what it is and where, e.g.
  // "back references are not supported at offset 8". No larger form of the pattern is
  // compiled to check it, so a pattern is refused only where PCRE2 itself refuses it or it
  // holds one of those constructs.
  [[nodiscard]] static std::expected<LineRegex, std::string> compile(std::string_view pattern);

  LineRegex(LineRegex&&) noexcept;
  LineRegex& operator=(LineRegex&&) noexcept;
  ~LineRegex();

 private:
  friend class LineSearcher;
  LineRegex() = default;
  void reset() noexcept;
  // The codes, compiled (and JIT-compiled) at their first use: most expressions never meet a
  // line the backtracking engine must decide (most of a definition call's ten), and making
  // code costs more than searching a small project.
  [[nodiscard]] void* line_code() const;
  [[nodiscard]] void* budget_code() const;  // with a callout at every item; may be null
  [[nodiscard]] void* buffer_code() const;  // the multi-line form, with callouts; may be null

  void* line_code_ = nullptr;  // pcre2_code_8*, as compiled to check the pattern
  mutable void* budget_code_ = nullptr;
  mutable void* buffer_code_ = nullptr;
  std::unique_ptr<LinearRegex> linear_;       // decides the lines it can
  std::optional<RequiredLiterals> literals_;  // texts every match holds
  std::string pattern_;
  std::string buffer_form_;     // empty: none
  std::size_t min_length_ = 0;  // in characters, so a lower bound in bytes
  mutable bool budget_tried_ = false;
  mutable bool buffer_tried_ = false;
  mutable bool line_jitted_ = false;
};

// The form of a pattern that, compiled in multi-line mode and run over a whole buffer, finds
// exactly the lines that the per-line search finds: every construct that could match a line
// break is kept from doing so. Nothing when the pattern uses anything that could see past a
// line's edge (look-around, subject anchors, verbs, options other than "i"); such patterns
// are searched line by line. Conservative by design.
[[nodiscard]] std::optional<std::string> whole_buffer_form(const PatternSyntax& syntax);
[[nodiscard]] std::optional<std::string> whole_buffer_form(std::string_view pattern);

// What the backtracking engine may still spend for one searcher (see search_grep.cpp).
struct SearchBudget {
  std::uint64_t pool = 0;    // what the lines handed to it so far leave
  std::uint64_t left = 0;    // during a match
  std::size_t position = 0;  // where the engine was at the last callout
  std::uint64_t spent = 0;   // in all, for tests and benchmarks
};

enum class LineDecision { kNo, kYes, kUndecided };

// Receives the matching lines of one file, in order.
class LineSink {
 public:
  virtual ~LineSink() = default;
  // `line` is the line's bytes without its "\n". Return false to stop searching the file.
  virtual bool on_line(std::uint64_t line_number, std::string_view line) = 0;
  // Where the search looks for its required text first, whether the text found after
  // `before` (what comes before it since an earlier line start, perhaps on earlier lines) may
  // be part of a line worth the expression and a report; false passes over this occurrence
  // only. Searches without a required text never ask.
  virtual bool may_match_at(std::string_view /*before*/) { return true; }
  // A line whose decision ran out of the search's budget: it is neither a match nor known not
  // to be one, and the caller tells the user so. Return false to stop searching the file.
  virtual bool on_undecided(std::uint64_t /*line_number*/) { return true; }
};

// Searches files one after another, reusing its buffer and match state. Not thread-safe.
// The regex must outlive it.
class LineSearcher {
 public:
  explicit LineSearcher(const LineRegex& regex);
  ~LineSearcher();
  LineSearcher(const LineSearcher&) = delete;
  LineSearcher& operator=(const LineSearcher&) = delete;

  // False when the file could not be opened or read; lines reported before a read error
  // stay reported. `name` is taken relative to the folder handle `dir` (see openat).
  bool search_file(int dir, const char* name, LineSink& sink);
  bool search_file(const char* path, LineSink& sink) { return search_file(AT_FDCWD, path, sink); }
  // The same for a file open for reading that fstat said is `size` bytes long. Reading stops
  // at that size, so a file that grew since is searched as it was, or at an earlier end, so
  // one that shrank is searched as it is now; a size of 0 reads to the end (files in /proc
  // say 0 whatever they hold).
  bool search_open_file(int fd, std::uint64_t size, LineSink& sink);
  // The same search over content already in memory (as if it were a file's bytes).
  void search_bytes(std::string_view content, LineSink& sink);

  // Only the per-line path, for checking the whole-buffer path against it.
  void search_bytes_by_line(std::string_view content, LineSink& sink);

  // Whether one line (without its "\n") matches, for lines another search picked out.
  [[nodiscard]] LineDecision decide_line(std::string_view line);
  [[nodiscard]] bool matches_line(std::string_view line) {
    return decide_line(line) == LineDecision::kYes;
  }
  // The backtracking engine's answer alone, for checking the linear matcher against it;
  // nothing where it ran out of budget.
  [[nodiscard]] std::optional<bool> backtracking_matches_line(std::string_view line);
  // What the backtracking engine has spent in all, in the budget's units.
  [[nodiscard]] std::uint64_t backtracking_work() const { return budget_.spent; }

  // The search of a file that is read elsewhere (see BlockReader), so that one read can serve
  // several searchers: begin_file before its first block, then scan_block with each block in
  // order, as long as it returns true (false: the sink asked to stop, and the rest of this
  // file must not be scanned). Line numbers count from the file's first block.
  void begin_file() { line_number_ = 0; }
  bool scan_block(std::string_view block, LineSink& sink);
  // The same, given count_lines(block): searchers that scan the same blocks count them once.
  bool scan_block(std::string_view block, LineSink& sink, std::uint64_t block_lines);

 private:
  // Searches the complete lines data[0, size) (only a file's last block may end without a
  // "\n"). False once the sink asked to stop.
  bool scan(const char* data, std::size_t size, LineSink& sink);
  // Finds and reports the matching lines of data[0, size), counting lines only up to them.
  bool scan_matches(const char* data, std::size_t size, LineSink& sink);
  bool scan_lines(const char* data, std::size_t size, std::size_t pos, LineSink& sink);
  bool scan_literal(const char* data, std::size_t size, LineSink& sink);
  bool scan_buffer(const char* data, std::size_t size, LineSink& sink);
  // The lines from pos on by the linear matcher: a block of ASCII or of valid UTF-8 at once,
  // otherwise each run of ASCII lines at once and each other line on its own.
  bool scan_runs(const char* data, std::size_t size, std::size_t pos, LineSink& sink);
  bool scan_run(const char* data, std::size_t pos, std::size_t end, bool unicode, LineSink& sink);
  [[nodiscard]] LineDecision decide(const char* line, std::size_t size);
  [[nodiscard]] LineDecision backtracking_decide(const char* line, std::size_t size);
  // Adds what a line or block of `bytes` earns to the budget.
  void grant(std::size_t bytes);
  // pcre2_match's result for `code` over subject[0, size) from `start`: within the budget,
  // or, for the plain code, within a step limit per start that grows with the subject.
  int match(void* code, const char* subject, std::size_t size, std::size_t start, bool budgeted);
  bool report(const char* data, std::size_t line_start, std::size_t line_end, LineDecision decision,
              LineSink& sink);

  const LineRegex& regex_;
  bool force_lines_ = false;
  std::optional<NeedleScan> needles_;
  // Made at the first match, for the reason the codes are compiled then.
  void* match_data_ = nullptr;     // pcre2_match_data_8*
  void* match_context_ = nullptr;  // pcre2_match_context_8*
  void* jit_stack_ = nullptr;      // pcre2_jit_stack_8*
  BlockReader reader_;             // for search_file and search_open_file
  std::uint64_t line_number_ = 0;  // lines before counted_
  SearchBudget budget_;
  const char* counted_ = nullptr;  // position up to which line_number_ counts
};

// The number of lines in a block as BlockSink hands it over: its "\n"s, and one more when it
// ends in a line without one.
[[nodiscard]] std::uint64_t count_lines(std::string_view block);

// Hands each block of a file read for one searcher to that searcher, for `sink`.
class ScanBlocks final : public BlockSink {
 public:
  ScanBlocks(LineSearcher& searcher, LineSink& sink) : searcher_(searcher), sink_(sink) {}
  bool on_block(std::string_view block) override { return searcher_.scan_block(block, sink_); }

 private:
  LineSearcher& searcher_;
  LineSink& sink_;
};

// The lines of one call whose decision ran out of the search's budget, told at the end of its
// answer so that none passes for a line that does not match. Keeps the first few places and
// a count; memory stays small however many lines it is told of, unless the same line may be
// told twice (several expressions over one file), when it remembers each to count it once.
class UndecidedLines {
 public:
  explicit UndecidedLines(bool may_repeat = false) : may_repeat_(may_repeat) {}
  // `file` numbers the files of the walk in its order.
  void add(std::uint64_t file, std::string_view rel_text, std::uint64_t line_number);
  [[nodiscard]] bool empty() const { return count_ == 0; }
  // "N lines left undecided: a.txt:3, b.txt:7, ... and M more", or "1 line left ...".
  [[nodiscard]] std::string notice() const;

 private:
  static constexpr std::size_t kNamed = 5;
  struct Place {
    std::uint64_t file;
    std::uint64_t line;
    std::string text;
  };
  bool may_repeat_;
  std::uint64_t count_ = 0;
  std::vector<Place> first_;  // in walk order, at most kNamed
  std::set<std::pair<std::uint64_t, std::uint64_t>> seen_;
};

// "{rel}:{line_number}:{text}" where text is the line decoded lossily as UTF-8 with trailing
// Unicode white space removed.
void append_match_line(std::string& out, std::string_view rel_text, std::uint64_t line_number,
                       std::string_view line);

}  // namespace kavro::tools
