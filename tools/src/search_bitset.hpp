// The position-set simulation both path-pattern matchers (glob and ignore files) run on: a
// pattern is a row of tokens and matching keeps the set of tokens reached, one pass over the
// text, so no pattern can make it backtrack. The set is one machine word for the common short
// pattern, heap words only for long ones, so matching a path allocates nothing in the usual case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "kavro/support/utf8.hpp"

namespace kavro::tools {

class StateSet {
 public:
  explicit StateSet(std::size_t size) {
    if (size > 64) words_.assign((size + 63) / 64, 0);
  }
  void clear() {
    small_ = 0;
    for (auto& w : words_) w = 0;
  }
  void set(std::size_t i) {
    if (words_.empty()) {
      small_ |= std::uint64_t{1} << i;
    } else {
      words_[i / 64] |= std::uint64_t{1} << (i % 64);
    }
  }
  [[nodiscard]] bool test(std::size_t i) const {
    if (words_.empty()) return (small_ >> i) & 1;
    return (words_[i / 64] >> (i % 64)) & 1;
  }
  [[nodiscard]] bool empty() const {
    if (words_.empty()) return small_ == 0;
    for (auto w : words_) {
      if (w != 0) return false;
    }
    return true;
  }
  // Calls f(i) for every member in ascending order.
  template <typename F>
  void for_each(F&& f) const {
    if (words_.empty()) {
      visit_word(small_, 0, f);
    } else {
      for (std::size_t k = 0; k < words_.size(); ++k) visit_word(words_[k], k * 64, f);
    }
  }
  void swap(StateSet& other) noexcept {
    std::swap(small_, other.small_);
    words_.swap(other.words_);
  }

 private:
  template <typename F>
  static void visit_word(std::uint64_t w, std::size_t base, F& f) {
    while (w != 0) {
      const int bit = __builtin_ctzll(w);
      f(base + static_cast<std::size_t>(bit));
      w &= w - 1;
    }
  }

  std::uint64_t small_ = 0;
  std::vector<std::uint64_t> words_;
};

// Runs a pattern of `n` tokens over `text` (valid UTF-8), code point by code point.
// `skippable(i)`: token i may match nothing, so reaching it also reaches i + 1.
// `step(i, c, advance, next)`: token i meets character c; `advance(j)` reaches token j (and the
// skippable ones after it), `next.set(j)` reaches token j alone.
// Returns the positions reached after the whole text (n: the pattern is complete), or nullopt
// when the set ran empty before the end.
template <typename Skippable, typename Step>
std::optional<StateSet> simulate_positions(std::size_t n, std::string_view text,
                                           Skippable skippable, Step step) {
  StateSet current(n + 1);
  StateSet next(n + 1);
  auto enter = [&](StateSet& set, std::size_t i) {
    while (true) {
      set.set(i);
      if (i == n || !skippable(i)) return;
      ++i;
    }
  };
  auto advance = [&](std::size_t j) { enter(next, j); };

  enter(current, 0);
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = support::decode_utf8(text, pos);
    next.clear();
    current.for_each([&](std::size_t i) {
      if (i != n) step(i, c, advance, next);
    });
    if (next.empty()) return std::nullopt;
    current.swap(next);
  }
  return current;
}

}  // namespace kavro::tools
