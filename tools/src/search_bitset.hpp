// A small state set for the pattern matchers: one machine word for the common short pattern,
// heap words only for long ones, so matching a path allocates nothing in the usual case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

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

}  // namespace kavro::tools
