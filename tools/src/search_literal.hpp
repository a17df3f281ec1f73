// The literals a pattern's every match must hold, and the scan that finds them. A search
// looks for these first, with memchr-class scans over the whole block, and hands the engines
// only the lines they land on: most lines of a tree hold none of them, and a byte scan costs a
// fraction of what any engine's step costs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "search_syntax.hpp"

namespace kavro::tools {

// A set of byte values.
class ByteSet {
 public:
  static ByteSet all();
  void add(unsigned char b) { bits_[b >> 6] |= std::uint64_t{1} << (b & 63); }
  void add_range(unsigned char from, unsigned char to);
  void add(const ByteSet& other);
  [[nodiscard]] bool has(unsigned char b) const { return (bits_[b >> 6] >> (b & 63)) & 1; }
  [[nodiscard]] bool is_all() const;
  bool operator==(const ByteSet&) const = default;

 private:
  std::array<std::uint64_t, 4> bits_{};
};

// One text a match may hold, with what may stand beside it: a match holding it has, just
// before it, a byte of `before`, and just after it a byte of `after` (each a superset: a
// character of many bytes is known by the one next to the text).
struct Needle {
  std::string text;
  bool caseless = false;  // ASCII letters compared in either case; other bytes exactly
  ByteSet before = ByteSet::all();
  ByteSet after = ByteSet::all();
  bool operator==(const Needle&) const = default;
};

struct RequiredLiterals {
  std::vector<Needle> needles;  // every match holds at least one, with its neighbours
  // The pattern is the one needle's text and nothing else: a line that holds it matches.
  bool whole_pattern = false;
  // Further texts every match holds as well, where there is one needle: a line the scan
  // finds goes to an engine only if it holds these too.
  std::vector<Needle> also;
};

// Whether the needle, with its neighbours, stands in `text` at `at` (where its bytes fit).
[[nodiscard]] bool occurs_at(const Needle& needle, std::string_view text, std::size_t at);

// Whether `line` holds the needle, with its neighbours.
[[nodiscard]] bool line_holds(const Needle& needle, std::string_view line);

// What every match of the pattern holds, where the reader can tell; nothing where no text
// helps (a pattern of classes alone, an alternation with a branch that needs no text).
// Conservative: it may leave out a text that is required, never name one that is not.
[[nodiscard]] std::optional<RequiredLiterals> required_literals(const PatternSyntax& syntax);

// Finds the needles' occurrences in a block. Keeps where each needle was last found, so a
// block is scanned once per needle however often it is asked. Not thread-safe.
class NeedleScan {
 public:
  explicit NeedleScan(const RequiredLiterals& literals);
  // Before the first find in a new block.
  void begin_block(std::string_view block);
  // The start of the first occurrence at or after `from` whose neighbours fit; npos where
  // there is none.
  [[nodiscard]] std::size_t find(std::size_t from);

 private:
  struct Prepared {
    Needle needle;
    std::size_t rare = 0;  // index of the byte scanned for
    unsigned char rare_lower = 0;
    unsigned char rare_upper = 0;  // the same where no other case
    std::size_t second = 0;        // index of another byte checked with it, where there is one
    unsigned char second_lower = 0;
    unsigned char second_upper = 0;
    mutable std::size_t misses = 0;  // in this block, for the choice of scan
    mutable bool pair_scan = false;
    std::size_t next = 0;         // the cached occurrence, or npos
    std::size_t searched_to = 0;  // where the cached search started
  };
  [[nodiscard]] std::size_t find_one(Prepared& p, std::size_t from) const;
  // Where the needle's scanned bytes next stand, from `from` on, before the whole is checked.
  [[nodiscard]] std::size_t find_candidate(const Prepared& p, std::size_t from) const;
  void share_pair();

  std::vector<Prepared> needles_;
  std::optional<Prepared> shared_;  // the scan all needles share, where they can
  std::string_view block_;
};

// Whether `a` and `b` are the same bytes but for the case of ASCII letters.
[[nodiscard]] bool equal_ascii_caseless(std::string_view a, std::string_view b);

}  // namespace kavro::tools
