// Ignore-file rules as git reads them: the pattern dialect of .gitignore (and .ignore) files,
// the rule parser and the "last matching rule wins" decision of one file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::tools {

// One ignore pattern in git's wildcard dialect, where "*", "?" and bracket sets never match
// "/", "**" between slashes spans directories, and "\" quotes the next character. A
// malformed pattern (an open bracket set, an unknown [:class:], a trailing "\") matches
// nothing. Immutable.
//
// A wildcard pattern is held as a compact code of bytes, no larger than the pattern's text:
// its plain characters as their UTF-8 bytes, each wildcard and each bracket set's mark in a
// byte of its own, a set's members as their characters. So what a file's wildcard rules hold
// follows their text, byte for byte, whatever their shape.
//
// Matching costs a text about what git's own matcher spends on it, whatever the pattern's
// length: the bytes every match needs (the plain head and tail, the least number of bytes, a
// plain run from the middle) turn most texts away before the pattern runs, and the run keeps
// only the positions of the pattern that can still reach its end.
class IgnorePattern {
 public:
  // What matching the pattern comes down to: nothing, one exact text, one suffix of a text
  // without "/" ("*.o"), or the general wildcard run.
  enum class Shape : std::uint8_t { kNever, kLiteral, kSuffix, kWildcard };
  // The code the run goes through: in the fast form runs of wildcards that mean the same are
  // written in their shortest order ("*?*?" as "??*", "**/**/" as "**/"); the plain form keeps
  // every wildcard as the pattern has it, for the plain way of matching that tests hold the
  // fast one to.
  enum class Form : std::uint8_t { kFast, kPlain };

  explicit IgnorePattern(std::string_view pattern);

  // As a rule of an ignore file matches.
  [[nodiscard]] bool matches(std::string_view text) const;
  // The plain way: the pattern's plain form run over the whole text, every position kept,
  // nothing turned away first. Slow on long patterns; for tests.
  [[nodiscard]] static bool matches_plainly(std::string_view pattern, std::string_view text);

  struct Compiled {
    Shape shape;
    // For kWildcard and kSuffix: how many plain bytes the code ends with, which every text it
    // matches ends with.
    std::size_t tail;
  };
  // Appends the pattern's code to `out`, nothing for a pattern that matches nothing. The code
  // takes at most as many bytes as the pattern.
  static Compiled compile(std::string_view pattern, std::string& out, Form form = Form::kFast);
  // The exact text of a literal or suffix pattern of `shape` from its code; `buffer` holds it
  // where the code does not spell it as it is.
  [[nodiscard]] static std::string_view fixed_text_of(std::string_view code, Shape shape,
                                                      std::string& buffer);

  // What every text a wildcard code matches holds: at least `min_bytes` bytes, and the plain
  // bytes of the code at [literal, literal + literal_size) somewhere after its plain head and
  // before its plain tail (a longest such run; literal_size 0 where it has none).
  struct Needs {
    std::uint32_t min_bytes = 0;
    std::uint32_t literal = 0;
    std::uint32_t literal_size = 0;
  };
  [[nodiscard]] static Needs needs_of(std::string_view code, std::size_t tail);
  // Whether `text` matches the wildcard code `code` that compile wrote in the fast form, with
  // its `tail` and its needs where they were kept (nullptr: read from the code only when a text
  // gets past the head and the tail).
  [[nodiscard]] static bool code_matches(std::string_view code, std::size_t tail,
                                         const Needs* needs, std::string_view text);

 private:
  Shape shape_ = Shape::kWildcard;
  std::uint32_t tail_ = 0;  // for kWildcard: see Compiled
  Needs needs_;             // for kWildcard
  // The exact text of a literal, the suffix of a suffix pattern ("" for a lone "*"); the code
  // of a wildcard pattern.
  std::string text_;
};

enum class IgnoreMatch : std::uint8_t { kNone, kIgnore, kWhitelist };

// A hash of `bytes` keyed with a secret drawn once per process (SipHash-1-3), so that no file
// can be written whose rules pile up in one place of a table: with a fixed, public seed, names
// that share the bits a table probes from are cheap to find. Thread-safe.
[[nodiscard]] std::uint64_t keyed_hash(std::string_view bytes);

// What a heap block asked for `bytes` takes from glibc's allocator: the bytes and a word of
// header, in steps of 16, at least 32; a block past the allocator's mapping threshold takes
// whole pages. Budgets charge this, not the bytes asked for.
[[nodiscard]] std::size_t heap_block_bytes(std::size_t bytes);

// Rules of fixed text (a name, a path, a suffix) keyed by that text, each key keeping only the
// last rule of its text that applies to files and the last that applies to folders: those are
// the only ones that can decide. A lookup costs one hash of the key, however many rules there
// are. The verdicts are IgnoreFile's rule numbers, so tables and rule lists compare.
class IgnoreRuleTable {
 public:
  // The hash a key is filed under.
  [[nodiscard]] static std::uint32_t hash(std::string_view key);
  // Asks the processor to fetch the slot a key of `hash` starts at, ahead of its add: a large
  // table is built at the speed of memory, not of one cache miss after another.
  void prefetch(std::uint32_t hash) const;
  // Small enough that its slots stay in the processor's cache, where fetching ahead is no use.
  [[nodiscard]] bool fits_in_cache() const { return slots_.size() <= 16 * 1024; }
  // Room for up to `keys` keys of `key_bytes` bytes in all, taken before the first add so that
  // filling the table never copies what it holds.
  void reserve(std::size_t keys, std::size_t key_bytes);
  // Gives back the room reserve took that no key used, where it is a large share: reserve takes
  // an upper bound, and what a table keeps must be what it holds.
  void shrink_to_fit();
  // The heap bytes the table holds (see heap_block_bytes).
  [[nodiscard]] std::size_t heap_bytes() const;
  // Rules may come in any order: the largest verdict of a key wins. `hash` is hash(key).
  void add(std::string_view key, std::uint32_t hash, std::uint32_t verdict, bool dir_only);
  void add(std::string_view key, std::uint32_t verdict, bool dir_only) {
    add(key, hash(key), verdict, dir_only);
  }
  // The verdict of the last rule of `key` that applies, 0 when none does. `hash` is hash(key).
  [[nodiscard]] std::uint32_t find(std::string_view key, std::uint32_t hash, bool is_dir) const;
  [[nodiscard]] std::uint32_t find(std::string_view key, bool is_dir) const {
    return empty() ? 0 : find(key, hash(key), is_dir);
  }
  [[nodiscard]] bool empty() const { return entries_.empty(); }

 private:
  struct Entry {
    std::uint32_t offset;  // key in keys_, up to the next entry's
    std::uint32_t files;   // last verdict of a rule for files and folders alike
    std::uint32_t any;     // last verdict of any rule of this key
  };
  [[nodiscard]] std::string_view key_of(std::size_t index) const;
  [[nodiscard]] std::size_t slot_of(std::string_view key, std::uint32_t hash) const;
  void rehash(std::size_t slots);

  std::string keys_;
  std::vector<Entry> entries_;
  // Open addressing with linear probing from the hash's low bits: the key's hash in the high
  // half and its entry's index + 1 in the low one, 0 for a free slot; the hash spares a look at
  // the entries of other keys.
  std::vector<std::uint64_t> slots_;
};

// The rules of one ignore file. Immutable after parsing.
//
// Rules are kept by shape so that deciding about an entry does not try them one by one: rules
// that are a plain name are looked up by the entry's name, anchored plain paths by its path,
// "*suffix" rules by the entry name's suffixes of the lengths such rules have, and only the
// other wildcard rules are tried, from the last back to the best rule found so far. At most
// kWildcardRuleLimit of those are kept, the first ones of the file: each may be tried for
// every entry, so the limit bounds the work per entry (and a walk bounds it again over all the
// files above an entry). The rules past it are left out and counted; real ignore files hold a
// few dozen such rules.
class IgnoreFile {
 public:
  static constexpr std::size_t kWildcardRuleLimit = 1000;

  IgnoreFile() = default;
  // Lines as git reads them: "\r\n" endings, a leading byte-order mark, "#" comments,
  // unescaped trailing spaces dropped, "!" negation, a trailing "/" for directories only.
  [[nodiscard]] static IgnoreFile parse(std::string_view text);

  [[nodiscard]] bool empty() const { return empty_; }
  [[nodiscard]] bool has_anchored() const { return has_anchored_; }
  // Wildcard rules past kWildcardRuleLimit, which were left out.
  [[nodiscard]] std::size_t dropped_rules() const { return dropped_; }
  // Wildcard rules kept, which match() tries one by one.
  [[nodiscard]] std::size_t wildcard_rules() const { return wildcard_count_; }
  // The heap bytes the file's rules hold, the object itself not included (see
  // heap_block_bytes): parsing sizes every table by the rules it got, so this follows the
  // rules, never the text's comments or its length alone.
  [[nodiscard]] std::size_t heap_bytes() const;

  // `path` is the entry's path relative to the folder the file applies to ("a/b.txt");
  // `name` its last component. The last rule that matches decides.
  [[nodiscard]] IgnoreMatch match(std::string_view path, std::string_view name, bool is_dir) const {
    return match(path, name, IgnoreRuleTable::hash(name), is_dir);
  }
  // The same with `name_hash`, IgnoreRuleTable::hash(name), which an entry checked against the
  // files of several folders needs only once, and only the first `wildcards` wildcard rules of
  // the file applied (the others are left out as if the file ended before them).
  [[nodiscard]] IgnoreMatch match(std::string_view path, std::string_view name,
                                  std::uint32_t name_hash, bool is_dir,
                                  std::size_t wildcards = kWildcardRuleLimit) const;

 private:
  // A wildcard rule met by the parse, kept once all are known.
  struct PendingWildcard {
    std::string_view pattern;
    std::uint32_t verdict;
    bool dir_only;
    bool anchored;
    IgnorePattern::Needs needs;  // read once, for a long code
  };

  void note_suffix_size(std::size_t size);
  // Takes one block for `rules`, whose codes take `code_bytes`, and writes them into it.
  void keep_wildcards(const std::vector<PendingWildcard>& rules, std::size_t code_bytes,
                      std::string& scratch);
  [[nodiscard]] const char* wildcard_codes() const {
    return reinterpret_cast<const char*>(wildcards_.data() + 2 * std::size_t{wildcard_count_} + 1);
  }

  IgnoreRuleTable names_;
  IgnoreRuleTable paths_;
  IgnoreRuleTable suffixes_;
  std::vector<std::uint32_t> suffix_sizes_;  // ascending, each once
  // The kept wildcard rules in file order, all in one block, sized to what they hold: for each
  // rule the offset of its code and its verdict, then the offset where the last code ends,
  // then the codes. A rule's code is a byte of marks (for folders only, anchored) and its
  // tail's size, that size in more bytes where it is large, what every text it matches needs
  // (IgnorePattern::Needs, in up to 12 bytes) where its code is long, and the pattern's code.
  std::vector<std::uint32_t> wildcards_;
  std::uint32_t wildcard_count_ = 0;
  std::size_t dropped_ = 0;
  bool empty_ = true;
  bool has_anchored_ = false;
};

}  // namespace kavro::tools
