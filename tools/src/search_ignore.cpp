// Ignore-file parsing and matching. The matcher runs the pattern as a set of positions over
// the text, so a hostile ignore file cannot make the walk backtrack exponentially.
#include "search_ignore.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstring>
#include <optional>
#include <random>

#include "kavro/support/utf8.hpp"
#include "search_bitset.hpp"
#include "search_grep.hpp"

namespace kavro::tools {
namespace {

// glibc maps blocks of 128 KiB and more on their own (its first threshold; it may raise it,
// which only makes what heap_block_bytes says an upper bound).
constexpr std::size_t kMappedBlock = 128 * 1024;

std::size_t string_heap_bytes(const std::string& text) {
  // Short strings are held in the object itself.
  return text.capacity() > std::string().capacity() ? heap_block_bytes(text.capacity() + 1) : 0;
}

template <typename Vector>
std::size_t vector_heap_bytes(const Vector& items) {
  return heap_block_bytes(items.capacity() * sizeof(typename Vector::value_type));
}

constexpr std::array<std::string_view, 12> kClassNames = {"alnum", "alpha", "blank", "cntrl",
                                                          "digit", "graph", "lower", "print",
                                                          "punct", "space", "upper", "xdigit"};

bool in_named_class(int named, char32_t c) {
  if (c > 0x7f) return false;
  const auto b = static_cast<unsigned char>(c);
  const bool digit = b >= '0' && b <= '9';
  const bool upper = b >= 'A' && b <= 'Z';
  const bool lower = b >= 'a' && b <= 'z';
  const bool graph = b > 0x20 && b < 0x7f;
  switch (named) {
    case 1:
      return digit || upper || lower;
    case 2:
      return upper || lower;
    case 3:
      return b == ' ' || b == '\t';
    case 4:
      return b < 0x20 || b == 0x7f;
    case 5:
      return digit;
    case 6:
      return graph;
    case 7:
      return lower;
    case 8:
      return graph || b == ' ';
    case 9:
      return graph && !digit && !upper && !lower;
    case 10:
      return b == ' ' || (b >= '\t' && b <= '\r');
    case 11:
      return upper;
    case 12:
      return digit || (b >= 'a' && b <= 'f') || (b >= 'A' && b <= 'F');
    default:
      return false;
  }
}

// Removes trailing spaces unless the last one is quoted with "\".
std::string_view trim_trailing_spaces(std::string_view line) {
  std::size_t end = line.size();
  std::size_t space_run = std::string_view::npos;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ' ') {
      if (space_run == std::string_view::npos) space_run = i;
    } else if (line[i] == '\\') {
      ++i;
      if (i >= line.size()) return line;
      space_run = std::string_view::npos;
    } else {
      space_run = std::string_view::npos;
    }
  }
  if (space_run != std::string_view::npos) end = space_run;
  return line.substr(0, end);
}

}  // namespace

IgnorePattern::IgnorePattern(std::string_view pattern) {
  bool never = false;
  std::u32string p;
  for (std::size_t pos = 0; pos < pattern.size();) p.push_back(support::decode_utf8(pattern, pos));
  const std::size_t n = p.size();

  std::size_t i = 0;
  while (i < n && !never) {
    const char32_t c = p[i];
    if (c == U'\\') {
      if (i + 1 >= n) {
        never = true;  // a trailing backslash quotes nothing
        break;
      }
      tokens_.push_back({Kind::kChar, false, p[i + 1]});
      i += 2;
    } else if (c == U'?') {
      tokens_.push_back({Kind::kAnyChar});
      ++i;
    } else if (c == U'*') {
      const std::size_t start = i;
      while (i < n && p[i] == U'*') ++i;
      const bool after_boundary = start == 0 || p[start - 1] == U'/';
      const bool slash_follows =
          i < n && (p[i] == U'/' || (p[i] == U'\\' && i + 1 < n && p[i + 1] == U'/'));
      if (i - start >= 2 && after_boundary && i == n) {
        tokens_.push_back({Kind::kEverything});
      } else if (i - start >= 2 && after_boundary && slash_follows) {
        tokens_.push_back({Kind::kDirectories});
        i += p[i] == U'/' ? 1 : 2;
      } else {
        tokens_.push_back({Kind::kStar});
      }
    } else if (c == U'[') {
      Token token{Kind::kClass};
      token.first = static_cast<std::uint32_t>(items_.size());
      std::size_t k = i + 1;
      if (k < n && (p[k] == U'!' || p[k] == U'^')) {
        token.negated = true;
        ++k;
      }
      bool first = true;
      bool closed = false;
      while (k < n) {
        char32_t m = p[k];
        if (m == U']' && !first) {
          closed = true;
          ++k;
          break;
        }
        first = false;
        if (m == U'[' && k + 1 < n && p[k + 1] == U':') {
          std::size_t end = k + 2;
          while (end < n && p[end] != U']') ++end;
          if (end >= n) break;  // unterminated
          if (end >= k + 3 && p[end - 1] == U':') {
            const std::u32string name32 = p.substr(k + 2, end - 1 - (k + 2));
            int named = 0;
            for (std::size_t idx = 0; idx < kClassNames.size(); ++idx) {
              const auto& cn = kClassNames[idx];
              if (name32.size() == cn.size() &&
                  std::equal(cn.begin(), cn.end(), name32.begin(),
                             [](char a, char32_t b) { return char32_t(a) == b; })) {
                named = static_cast<int>(idx) + 1;
              }
            }
            if (named == 0) {
              never = true;
              break;
            }
            items_.push_back({0, 0, named});
            k = end + 1;
            continue;
          }
          // "[:" without ":]" is an ordinary "[".
        }
        if (m == U'\\') {
          if (k + 1 >= n) break;
          m = p[++k];
        }
        ++k;
        if (k + 1 < n && p[k] == U'-' && p[k + 1] != U']') {
          char32_t high = p[k + 1];
          k += 2;
          if (high == U'\\') {
            if (k >= n) break;
            high = p[k++];
          }
          items_.push_back({m, high, 0});
        } else {
          items_.push_back({m, m, 0});
        }
      }
      if (!closed) {
        never = true;
        break;
      }
      token.last = static_cast<std::uint32_t>(items_.size());
      tokens_.push_back(token);
      i = k;
    } else {
      tokens_.push_back({Kind::kChar, false, c});
      ++i;
    }
  }
  if (never) {
    shape_ = Shape::kNever;
    tokens_ = {};
    items_ = {};
    return;
  }

  const auto is_char = [](const Token& t) { return t.kind == Kind::kChar; };
  const auto text_of = [](auto first, auto last) {
    std::string s;
    for (auto it = first; it != last; ++it) support::append_utf8(s, it->ch);
    return s;
  };
  if (std::all_of(tokens_.begin(), tokens_.end(), is_char)) {
    shape_ = Shape::kLiteral;
    fixed_ = text_of(tokens_.begin(), tokens_.end());
  } else if (!tokens_.empty() && tokens_[0].kind == Kind::kStar &&
             std::all_of(tokens_.begin() + 1, tokens_.end(),
                         [&](const Token& t) { return is_char(t) && t.ch != U'/'; })) {
    shape_ = Shape::kSuffix;
    fixed_ = text_of(tokens_.begin() + 1, tokens_.end());
  }
  if (shape_ != Shape::kWildcard) {
    tokens_ = {};
    items_ = {};
    return;
  }
  // The plain characters at either end, which a text must start or end with. U+FFFD stops
  // them: it also stands for bytes that are no UTF-8, which no plain comparison would meet.
  const auto plain = [&](const Token& t) { return is_char(t) && t.ch != 0xFFFD; };
  const auto head_end = std::find_if_not(tokens_.begin(), tokens_.end(), plain);
  fixed_ = text_of(tokens_.begin(), head_end);
  const auto tail_begin = std::find_if_not(tokens_.rbegin(), tokens_.rend(), plain).base();
  tail_ = text_of(tail_begin, tokens_.end());
  tokens_.shrink_to_fit();
  items_.shrink_to_fit();
}

std::size_t IgnorePattern::heap_bytes() const {
  return string_heap_bytes(fixed_) + string_heap_bytes(tail_) + vector_heap_bytes(tokens_) +
         vector_heap_bytes(items_);
}

bool IgnorePattern::class_matches(const Token& token, char32_t c) const {
  if (c == U'/') return false;
  bool found = false;
  for (std::uint32_t k = token.first; k < token.last && !found; ++k) {
    const ClassItem& item = items_[k];
    found = item.named != 0 ? in_named_class(item.named, c) : (item.low <= c && c <= item.high);
  }
  return found != token.negated;
}

bool IgnorePattern::matches(std::string_view text) const {
  switch (shape_) {
    case Shape::kNever:
      return false;
    case Shape::kLiteral:
      return text == fixed_;
    case Shape::kSuffix:
      return text.ends_with(fixed_) && text.find('/') == std::string_view::npos;
    case Shape::kWildcard:
      // Most texts fail here, without running the pattern.
      if (!text.starts_with(fixed_) || !text.ends_with(tail_)) return false;
      break;
  }

  const std::size_t n = tokens_.size();
  const auto skippable = [&](std::size_t i) {
    const Kind kind = tokens_[i].kind;
    return kind == Kind::kStar || kind == Kind::kDirectories || kind == Kind::kEverything;
  };
  const auto step = [&](std::size_t i, char32_t c, auto& advance, StateSet& next) {
    const Token& token = tokens_[i];
    switch (token.kind) {
      case Kind::kChar:
        if (c == token.ch) advance(i + 1);
        break;
      case Kind::kAnyChar:
        if (c != U'/') advance(i + 1);
        break;
      case Kind::kClass:
        if (class_matches(token, c)) advance(i + 1);
        break;
      case Kind::kStar:
        if (c != U'/') advance(i);
        break;
      case Kind::kDirectories:
        next.set(i);
        if (c == U'/') advance(i + 1);
        break;
      case Kind::kEverything:
        advance(i);
        break;
    }
  };
  const std::optional<StateSet> reached = simulate_positions(n, text, skippable, step);
  return reached && reached->test(n);
}

// ---- IgnoreRuleTable ----

namespace {

struct SipKey {
  std::uint64_t k0;
  std::uint64_t k1;
};

SipKey draw_key() {
  SipKey key{};
  try {
    std::random_device device;
    key.k0 = std::uint64_t{device()} << 32 | device();
    key.k1 = std::uint64_t{device()} << 32 | device();
  } catch (const std::exception&) {
    // No entropy source: fall back to what differs from run to run, which at least no file
    // written in advance can know.
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    key.k0 = static_cast<std::uint64_t>(now) ^ reinterpret_cast<std::uintptr_t>(&key);
    key.k1 = static_cast<std::uint64_t>(::getpid()) * 0x9E3779B97F4A7C15u ^ key.k0;
  }
  return key;
}

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

std::uint64_t load64(const char* p) {
  std::uint64_t m;
  std::memcpy(&m, p, 8);
  return m;
}

std::uint64_t load32(const char* p) {
  std::uint32_t m;
  std::memcpy(&m, p, 4);
  return m;
}

// The last 0 to 7 bytes of a message as SipHash's final word takes them, little-endian; most
// keys are names shorter than a word, so this is read in two overlapping loads, not byte by
// byte.
std::uint64_t tail_word(const char* p, std::size_t n) {
  if (n >= 4) return load32(p) | load32(p + n - 4) << (8 * (n - 4));
  if (n == 0) return 0;
  const auto byte = [&](std::size_t i) {
    return std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  };
  return byte(0) | byte(n / 2) | byte(n - 1);
}

const SipKey& sip_key() {
  static const SipKey key = draw_key();
  return key;
}

}  // namespace

std::size_t heap_block_bytes(std::size_t bytes) {
  if (bytes == 0) return 0;
  constexpr std::size_t kPage = 4096;
  if (bytes >= kMappedBlock) return (bytes + 16 + kPage - 1) / kPage * kPage;
  return std::max<std::size_t>(32, (bytes + 8 + 15) / 16 * 16);
}

std::uint64_t keyed_hash(std::string_view bytes) {
  const SipKey& key = sip_key();
  SipState s{key.k0 ^ 0x736f6d6570736575u, key.k1 ^ 0x646f72616e646f6du,
             key.k0 ^ 0x6c7967656e657261u, key.k1 ^ 0x7465646279746573u};
  const char* p = bytes.data();
  const std::size_t n = bytes.size();
  const char* const end = p + (n & ~std::size_t{7});
  for (; p != end; p += 8) s.absorb(load64(p));
  s.absorb(std::uint64_t{n} << 56 | tail_word(p, n & 7));
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

namespace {

// At most this share of the slots is taken (in tenths), so that a miss, what most lookups are,
// ends after a short run of taken slots: with a hash no file can aim, about six slots at
// worst, most often in one cache line.
constexpr std::size_t kMaxLoadTenths = 7;

constexpr std::size_t kFirstSlots = 16;

}  // namespace

std::uint32_t IgnoreRuleTable::hash(std::string_view key) {
  return static_cast<std::uint32_t>(keyed_hash(key));
}

void IgnoreRuleTable::prefetch(std::uint32_t hash) const {
  if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
}

std::string_view IgnoreRuleTable::key_of(std::size_t index) const {
  const std::size_t end = index + 1 < entries_.size() ? entries_[index + 1].offset : keys_.size();
  return std::string_view(keys_).substr(entries_[index].offset, end - entries_[index].offset);
}

std::size_t IgnoreRuleTable::slot_of(std::string_view key, std::uint32_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const std::uint64_t slot = slots_[i];
    if (slot == 0) return i;
    if (static_cast<std::uint32_t>(slot >> 32) != hash) continue;
    if (key_of(static_cast<std::uint32_t>(slot) - 1) == key) return i;
  }
}

void IgnoreRuleTable::rehash(std::size_t slots) {
  // The old slots are taken in order, so the new ones are written in two runs that move along
  // together rather than all over the table.
  std::vector<std::uint64_t> old(slots, 0);
  old.swap(slots_);
  const std::size_t mask = slots_.size() - 1;
  for (const std::uint64_t slot : old) {
    if (slot == 0) continue;
    std::size_t i = (slot >> 32) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

void IgnoreRuleTable::reserve(std::size_t keys, std::size_t key_bytes) {
  entries_.reserve(keys);
  keys_.reserve(key_bytes);
}

void IgnoreRuleTable::shrink_to_fit() {
  // A small waste is left where it is: giving it back copies the table. So is a block the
  // allocator maps on its own, whose tail no key took was never touched, so it takes address
  // space only, while copying it would hold the table twice at once.
  const auto wasteful = [](std::size_t capacity, std::size_t size, std::size_t item) {
    return capacity - size > capacity / 8 && capacity * item < kMappedBlock;
  };
  if (wasteful(entries_.capacity(), entries_.size(), sizeof(Entry))) entries_.shrink_to_fit();
  if (wasteful(keys_.capacity(), keys_.size(), 1)) keys_.shrink_to_fit();
}

std::size_t IgnoreRuleTable::heap_bytes() const {
  return string_heap_bytes(keys_) + vector_heap_bytes(entries_) + vector_heap_bytes(slots_);
}

void IgnoreRuleTable::add(std::string_view key, std::uint32_t hash, std::uint32_t verdict,
                          bool dir_only) {
  if ((entries_.size() + 1) * 10 > slots_.size() * kMaxLoadTenths) {
    rehash(std::max(kFirstSlots, slots_.size() * 2));
  }
  const std::size_t at = slot_of(key, hash);
  if (slots_[at] == 0) {
    entries_.push_back({static_cast<std::uint32_t>(keys_.size()), 0, 0});
    keys_ += key;
    slots_[at] = std::uint64_t{hash} << 32 | entries_.size();
  }
  Entry& e = entries_[static_cast<std::uint32_t>(slots_[at]) - 1];
  e.any = std::max(e.any, verdict);
  if (!dir_only) e.files = std::max(e.files, verdict);
}

std::uint32_t IgnoreRuleTable::find(std::string_view key, std::uint32_t hash, bool is_dir) const {
  if (entries_.empty()) return 0;
  const std::uint64_t slot = slots_[slot_of(key, hash)];
  if (slot == 0) return 0;
  const Entry& e = entries_[static_cast<std::uint32_t>(slot) - 1];
  return is_dir ? e.any : e.files;
}

// ---- IgnoreFile ----

namespace {

// A rule's verdict: its number in the file, so that a later rule has a larger one, and whether
// it re-includes.
std::uint32_t verdict_of(std::size_t number, bool negated) {
  return static_cast<std::uint32_t>((number + 1) << 1) | (negated ? 1u : 0u);
}

bool is_plain_ascii(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0x80) != 0 || c == '\\' || c == '?' || c == '*' ||
           c == '[';
  });
}

// One rule line with its marks taken off.
struct RuleLine {
  std::string_view pattern;
  bool negated = false;
  bool dir_only = false;
  bool anchored = false;  // held a "/" other than a trailing one
};

// Calls `each` with every rule of `text`, in order. Verdicts are 32 bits wide: rules past that
// (far beyond any file the walk reads) are left out.
template <typename Each>
void for_each_rule(std::string_view text, Each&& each) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  constexpr std::size_t kMaxRules = (std::size_t{1} << 31) - 1;
  for (std::size_t number = 0; !text.empty() && number < kMaxRules;) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    line = trim_trailing_spaces(line);

    RuleLine rule;
    if (line.starts_with('!')) {
      rule.negated = true;
      line.remove_prefix(1);
    }
    if (line.ends_with('/')) {
      rule.dir_only = true;
      line.remove_suffix(1);
    }
    if (line.empty()) continue;
    rule.anchored = line.find('/') != std::string_view::npos;
    if (rule.anchored && line.front() == '/') line.remove_prefix(1);
    rule.pattern = line;
    each(rule, verdict_of(number++, rule.negated));
  }
}

// The text of a "*suffix" rule whose suffix is plain, told from the bytes.
std::optional<std::string_view> plain_suffix(const RuleLine& rule) {
  if (rule.anchored) return std::nullopt;
  const std::size_t stars = rule.pattern.find_first_not_of('*');
  if (stars == 0 || stars == std::string_view::npos) return std::nullopt;
  const std::string_view rest = rule.pattern.substr(stars);
  if (!is_plain_ascii(rest)) return std::nullopt;
  return rest;
}

// The hashes of the short keys met lately. A file that repeats a few names (one character a
// line, over and over) then hashes each of them once, not once a line; a file of distinct
// names pays one look here per key. The key's own bytes say where it goes and are compared
// whole, so no key can take another's hash; keys that crowd one place only miss.
class ShortKeyHashes {
 public:
  std::uint32_t hash(std::string_view key) {
    const std::size_t n = key.size();
    if (n > 8) return IgnoreRuleTable::hash(key);
    const std::uint64_t word = n == 8 ? load64(key.data()) : tail_word(key.data(), n);
    Seen& seen = seen_[((word ^ n) * 0x9E3779B97F4A7C15u) >> (64 - kBits)];
    if (seen.size != n + 1 || seen.word != word) {
      seen = {word, IgnoreRuleTable::hash(key), static_cast<std::uint32_t>(n + 1)};
    }
    return seen.hash;
  }

 private:
  static constexpr int kBits = 6;
  struct Seen {
    std::uint64_t word = 0;
    std::uint32_t hash = 0;
    std::uint32_t size = 0;  // the key's size + 1; 0 for a free place
  };
  std::array<Seen, std::size_t{1} << kBits> seen_{};
};

// Adds to the tables a few rules behind the parse, with each rule's slot fetched when it is
// queued, so that the cache misses of a large table overlap.
class TableFeed {
 public:
  void push(IgnoreRuleTable& table, std::string_view key, std::uint32_t hash, std::uint32_t verdict,
            bool dir_only) {
    // A table that fits in the cache gains nothing from waiting.
    if (table.fits_in_cache()) {
      table.add(key, hash, verdict, dir_only);
      return;
    }
    if (size_ == kDepth) pop();
    table.prefetch(hash);
    queue_[(head_ + size_++) % kDepth] = {&table, key, hash, verdict, dir_only};
  }
  void flush() {
    while (size_ > 0) pop();
  }

 private:
  static constexpr std::size_t kDepth = 16;
  struct Pending {
    IgnoreRuleTable* table;
    std::string_view key;
    std::uint32_t hash;
    std::uint32_t verdict;
    bool dir_only;
  };
  void pop() {
    const Pending& p = queue_[head_];
    p.table->add(p.key, p.hash, p.verdict, p.dir_only);
    head_ = (head_ + 1) % kDepth;
    --size_;
  }
  std::array<Pending, kDepth> queue_{};
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace

IgnoreFile IgnoreFile::parse(std::string_view text) {
  IgnoreFile out;
  // One pass: each line is told, hashed and queued once. The tables grow as they fill, which
  // moves their slots in order, so growing costs a stream through memory, not a miss a key.
  // A rule takes a line and its key no more than its line: a table takes the room that
  // bounds when its first key comes, so that filling it never copies a large table, and gives
  // back at the end what its rules did not take (comments, blank lines, the other tables'
  // rules), so a parsed file holds what its rules need.
  std::size_t lines = 0;
  const auto fill = [&](IgnoreRuleTable& table) -> IgnoreRuleTable& {
    if (table.empty()) {
      if (lines == 0) lines = static_cast<std::size_t>(count_lines(text));
      table.reserve(lines, text.size());
    }
    return table;
  };
  TableFeed feed;
  ShortKeyHashes short_keys;
  for_each_rule(text, [&](const RuleLine& rule, std::uint32_t verdict) {
    const std::string_view line = rule.pattern;
    const bool anchored = rule.anchored;
    const bool dir_only = rule.dir_only;
    out.has_anchored_ = out.has_anchored_ || anchored;
    out.empty_ = false;

    // The common shapes are told from the bytes, without building the pattern.
    if (is_plain_ascii(line)) {
      IgnoreRuleTable& table = fill(anchored ? out.paths_ : out.names_);
      feed.push(table, line, short_keys.hash(line), verdict, dir_only);
      return;
    }
    if (const auto suffix = plain_suffix(rule)) {
      out.note_suffix_size(suffix->size());
      feed.push(fill(out.suffixes_), *suffix, short_keys.hash(*suffix), verdict, dir_only);
      return;
    }
    IgnorePattern pattern(line);
    switch (pattern.shape()) {
      case IgnorePattern::Shape::kNever:
        break;
      case IgnorePattern::Shape::kLiteral:
        (anchored ? out.paths_ : out.names_).add(pattern.fixed_text(), verdict, dir_only);
        break;
      case IgnorePattern::Shape::kSuffix:
        if (!anchored) {
          out.note_suffix_size(pattern.fixed_text().size());
          out.suffixes_.add(pattern.fixed_text(), verdict, dir_only);
          break;
        }
        [[fallthrough]];  // "/*.o": only in the file's own folder, which the path tells
      case IgnorePattern::Shape::kWildcard:
        if (out.wildcards_.size() >= kWildcardRuleLimit) {
          ++out.dropped_;
        } else {
          out.wildcards_.push_back({std::move(pattern), verdict, dir_only, anchored});
        }
        break;
    }
  });
  feed.flush();
  for (IgnoreRuleTable* table : {&out.names_, &out.paths_, &out.suffixes_}) table->shrink_to_fit();
  out.wildcards_.shrink_to_fit();
  return out;
}

std::size_t IgnoreFile::heap_bytes() const {
  std::size_t bytes = names_.heap_bytes() + paths_.heap_bytes() + suffixes_.heap_bytes() +
                      vector_heap_bytes(suffix_sizes_) + vector_heap_bytes(wildcards_);
  for (const WildcardRule& rule : wildcards_) bytes += rule.pattern.heap_bytes();
  return bytes;
}

void IgnoreFile::note_suffix_size(std::size_t size) {
  const auto at = std::lower_bound(suffix_sizes_.begin(), suffix_sizes_.end(), size);
  if (at == suffix_sizes_.end() || *at != size) {
    suffix_sizes_.insert(at, static_cast<std::uint32_t>(size));
  }
}

IgnoreMatch IgnoreFile::match(std::string_view path, std::string_view name, std::uint32_t name_hash,
                              bool is_dir, std::size_t wildcards) const {
  std::uint32_t best = names_.find(name, name_hash, is_dir);
  if (!paths_.empty()) best = std::max(best, paths_.find(path, is_dir));
  // One lookup per suffix length in use; a name is never longer than a few hundred bytes.
  for (const std::uint32_t size : suffix_sizes_) {
    if (size > name.size()) break;
    best = std::max(best, suffixes_.find(name.substr(name.size() - size), is_dir));
  }
  const auto applied =
      wildcards_.begin() + static_cast<std::ptrdiff_t>(std::min(wildcards, wildcards_.size()));
  for (auto it = std::make_reverse_iterator(applied); it != wildcards_.rend() && it->verdict > best;
       ++it) {
    if (it->dir_only && !is_dir) continue;
    if (it->pattern.matches(it->anchored ? path : name)) best = it->verdict;
  }
  if (best == 0) return IgnoreMatch::kNone;
  return (best & 1) != 0 ? IgnoreMatch::kWhitelist : IgnoreMatch::kIgnore;
}

}  // namespace kavro::tools
