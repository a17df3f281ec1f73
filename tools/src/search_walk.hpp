// The workspace walk shared by the glob, grep and definition tools: depth first from the
// root, each folder before its contents, entries in the order the file system lists them,
// hidden entries included, symbolic links never followed, and the ignore rules of .ignore
// files everywhere and of git (.gitignore, info/exclude, the global excludes file) inside a
// git work tree, read from the walked folders and from the root's ancestors.
//
// Every folder is opened, read and searched through the handle of the folder above it, one
// name at a time, so neither the depth of the tree nor the length of a path ever matters.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kavro/support/unique_fd.hpp"
#include "search_ignore.hpp"

namespace kavro::tools {

enum class EntryType : std::uint8_t { kDirectory, kFile, kSymlink, kOther };

// The rule text one walk parses, all its ignore files together, each distinct text counted
// once however often it is read or parsed. A parsed file holds at most some 5.1 bytes a byte
// of its text: that is the densest rules, distinct names of two to four characters filed in
// hash tables (paths and suffixes hold 4.4, longer names less); wildcard rules hold their
// text and 9 bytes a rule (IgnorePattern), 5 bytes a byte for lines of a lone "?", the
// shortest; a rule of 64 bytes of code or more holds up to 12 more, what every text it matches
// needs; so no more than 21 KB beyond their text, as at most 1,000 are kept; comments hold
// nothing. Besides, each parsed file takes a few hundred bytes whatever its text. A byte of
// the densest rules takes 15 ns to parse, so at this limit the files a repository brings hold
// at most some 175 MB of rules and are parsed in about a second (twice at the most, see
// WorkspaceWalk); the largest single file (kRulesFileLimit, 16 MiB)
// fits twice, and no real tree comes near it. The user's own files (git's global excludes
// file, a repository's info/exclude) are never left out for the files a repository brings,
// wherever they are read (a nested work tree's info/exclude after the outer repository's
// files): they count against everyone's total, and have this limit of their own besides, so
// with the user's own text a search may hold twice as much.
inline constexpr std::size_t kIgnoreTextLimit = 32 * 1024 * 1024;

// The most wildcard rules (those that are no plain name, path or unanchored "*suffix") one
// entry is checked against, over all the ignore files that apply to it: each is tried for
// every entry, so nested files must not multiply them. For an entry in a work tree the user's
// own files come first (git's global excludes file, then that repository's info/exclude), then
// the ignore files from the farthest folder in; the rules past the limit are left out.
inline constexpr std::size_t kWildcardRulesPerEntry = IgnoreFile::kWildcardRuleLimit;

// What a walk keeps of the parsed files met once that no folder uses now, in the bytes they
// hold: some 6,000 files of a rule, or 1,000 of a hundred names; more where the texts met
// again hold more (see kept_budget()).
inline constexpr std::size_t kKeptRuleBytes = 4 * 1024 * 1024;

// The bounds of one walk. The defaults are the product's; tests make them small.
struct WalkLimits {
  // Distinct rule text parsed (kIgnoreTextLimit).
  std::size_t rule_text = kIgnoreTextLimit;
  // The bytes held by the parsed files met once that are kept for later folders
  // (kKeptRuleBytes), where the tree repeats its texts no more than that.
  std::size_t kept = kKeptRuleBytes;
};

// One walked entry. The views, the name and the handle stay valid until the next call of
// WorkspaceWalk::next.
struct WalkEntry {
  std::string_view path;  // the root joined with rel, for messages only (may pass PATH_MAX)
  std::string_view rel;   // raw bytes below the root, "/"-separated; empty for the root
  EntryType type = EntryType::kOther;  // the entry's own type, not a link target's
  // Where to open the entry: `name` relative to the folder handle `dir` (AT_FDCWD and the
  // root's own path for the root).
  int dir = -1;
  const char* name = "";
};

// A lazy walk: nothing is read before the first next(). Not thread-safe; one per call. It
// holds a handle on each folder it is inside, up to a fixed number; deeper chains reopen a
// folder from the one below it when they come back up, and a folder that changed place
// meanwhile is an error.
//
// The ignore files. Each is read wherever it is met, and its rules are known by its text, so
// one parsed file serves every folder holding the same text:
// - admitted: a text met for the first time is counted once against WalkLimits::rule_text
//   (the user's own files against a limit of their own too) and parsed; one over the size
//   bound (kRulesFileLimit) is left out wherever it is met; one past the total is left out,
//   and so is any later file of that text a repository brings, as it was never counted, until
//   a user's own file of that text is admitted: from then on every file of it applies;
// - held while a folder of the walk uses it;
// - kept once no folder uses it: a text met once within kept_budget(), charged the bytes it
//   holds, the oldest giving way first; a text met again (while held, kept, or after it was
//   dropped) for the rest of the walk;
// - parsed again only where a text met once was dropped and is met again, whatever that
//   costs: it is then kept, so no text is parsed more than twice and nothing is ever left out
//   for it.
// So a walk holds what its folders use, what it keeps of the texts met once, and the texts met
// again, which are at most the distinct text it admitted: what it holds follows the distinct
// text of a tree, never how many folders hold it. The bounds (kRulesFileLimit, rule_text,
// kWildcardRulesPerEntry) leave rules out, and the walk's end says what each left out, in one
// warning each in the log.
class WorkspaceWalk {
 public:
  enum class Step { kEntry, kError, kEnd };

  explicit WorkspaceWalk(const std::filesystem::path& root, WalkLimits limits = {});
  ~WorkspaceWalk();
  WorkspaceWalk(const WorkspaceWalk&) = delete;
  WorkspaceWalk& operator=(const WorkspaceWalk&) = delete;

  // Entry: see entry(). Error: a folder (or the root) could not be read, see error(); the
  // walk may go on after it. End: nothing more.
  [[nodiscard]] Step next();
  [[nodiscard]] const WalkEntry& entry() const { return entry_; }
  // "{path}: {system text} (os error {n})"
  [[nodiscard]] const std::string& error() const { return error_; }
  // How many parsed ignore files the walk holds now, in use or kept for later folders, and the
  // bytes held by those met once and kept (within kept_budget()); for tests.
  [[nodiscard]] std::size_t rule_files_held() const { return held_.size(); }
  [[nodiscard]] std::size_t kept_bytes() const { return released_bytes_; }
  // What may be kept of the files met once: WalkLimits::kept, or as much as the texts met
  // again hold, whichever is more.
  [[nodiscard]] std::size_t kept_budget() const;
  // How many times the walk parsed an ignore file; for tests.
  [[nodiscard]] std::size_t files_parsed() const { return parsed_; }

 private:
  struct Child {
    std::uint32_t offset;
    std::uint32_t size;
    EntryType type;
    bool known;  // false: the file system did not say, ask lstat
  };
  // Rules parsed by this walk are known by the size and keyed_hash of their text: two texts
  // that agree on both are taken as the same (a chance of one in 2^64 per pair, and no file
  // can be aimed at another without the process's secret), so the texts need not be kept.
  using RulesKey = std::pair<std::size_t, std::uint64_t>;
  struct RulesKeyHash {
    std::size_t operator()(const RulesKey& key) const { return key.second; }
  };
  // The keys of the texts counted against the rule text limit: 16 bytes a text, kept for the
  // whole walk, so a text met again is never counted again. Not an IgnoreRuleTable: its keys
  // are byte strings it stores and hashes, with verdicts; these are fixed-size and hashed
  // already, and a set of them is all that is needed.
  class KeySet {
   public:
    [[nodiscard]] bool contains(const RulesKey& key) const;
    void insert(const RulesKey& key);

   private:
    std::vector<RulesKey> slots_;  // a size of 0 marks a free slot: no counted text is empty
    std::size_t size_ = 0;
  };
  // One ignore file as one folder applies it.
  struct Rules {
    const IgnoreFile* file = nullptr;  // none, or left out
    RulesKey key{};
  };
  // Wildcard rules of ignore files: those that may be applied, and those a file holds in all
  // (past IgnoreFile::kWildcardRuleLimit they were left out when it was parsed).
  struct Wildcards {
    std::size_t kept = 0;
    std::size_t held = 0;
    Wildcards& operator+=(const Wildcards& other) {
      kept += other.kept;
      held += other.held;
      return *this;
    }
  };
  static constexpr std::size_t kNoRepo = static_cast<std::size_t>(-1);
  struct Frame {
    // The path of an entry relative to this folder is prefix + rel.substr(strip).
    std::string prefix;
    std::size_t strip = 0;
    std::size_t rel_size = 0;  // size of this folder's own rel
    std::string folder;        // only for the root's ancestors: their path
    Rules ignore;
    Rules git;
    bool has_git = false;  // a ".git" entry: this folder is the top of a work tree
    bool in_repo = false;
    // The frame of the innermost work tree this folder is in, kNoRepo for none.
    std::size_t repo = kNoRepo;
    // Only where has_git: the repository's info/exclude, and the wildcard rules of the user's
    // own files (the global one and this), which an entry of the work tree is checked against
    // before any other file's.
    Rules exclude;
    Wildcards users;
    // Wildcard rules of the .ignore and .gitignore files of this folder and the ones above.
    Wildcards ignore_upto;
    Wildcards git_upto;
    std::string names;  // the children's names, each followed by a NUL
    std::vector<Child> children;
    std::size_t next_child = 0;
    // The open folder; invalid for the root's ancestors and for folders whose handle was given
    // up to stay within kHeldFolders, which keep their identity instead.
    support::UniqueFd fd;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  // A parsed file, held while `uses` folders use it, then kept (see the class comment).
  struct Held {
    std::unique_ptr<const IgnoreFile> file;
    std::size_t bytes = 0;  // what it holds, the walk's own entries for it included
    std::size_t uses = 0;
    bool met_again = false;                  // kept for the rest of the walk
    std::list<RulesKey>::iterator released;  // valid only while uses is 0 and !met_again
  };
  // `file` as a message names it: absolute, or joined to the folder `base`.
  [[nodiscard]] static std::string file_path(std::string_view base, std::string_view file);
  // What one bound left out, for the warning at the walk's end.
  struct LeftOut {
    std::size_t count = 0;
    std::string first;
    void add(std::size_t n, std::string_view base, std::string_view file);
  };

  void start();
  // 0 or the errno value.
  [[nodiscard]] int push_folder();
  void release_deep_handle();
  [[nodiscard]] int pop_folder();
  void drop_frames(std::size_t keep);
  // What a folder's listing showed of a rules file in it: nothing (or no regular file, which
  // counts as none), a regular file, or nothing said (the file system does not tell, or there
  // was no listing), when the file is looked at before it is opened.
  enum class Listed : std::uint8_t { kNone, kRegular, kUnknown };
  void load_rules(Frame& frame, int dir, const std::string& folder, Listed ignore,
                  Listed gitignore);
  // The rules of the ignore file `file` (absolute, or relative to the folder handle `dir`,
  // which `base` names in messages); none for a missing or empty file or one left out.
  [[nodiscard]] Rules read_rules(int dir, const std::string& file, std::string_view base,
                                 bool users_own, Listed listed = Listed::kUnknown);
  // Reads git's global excludes file, the first time only.
  void load_global();
  // What the walk holds for a parsed file besides its rules (IgnoreFile::heap_bytes).
  [[nodiscard]] static std::size_t held_entry_bytes();
  // Takes up a parsed file again, out of the released ones if no folder used it.
  void take_up(Held& held);
  // Marks a file as met again: it is never released, and what it holds counts in
  // met_again_bytes_.
  void keep_to_the_end(Held& held);
  // Gives up this use of `rules`; the last use of a file met once keeps it among the released
  // ones.
  void release(Rules& rules);
  // Drops the oldest released files until the released ones are within their budget.
  void trim_released();
  [[nodiscard]] static Wildcards wildcards_of(const Rules& rules);
  // The wildcard rules of the files that apply to an entry of the folder of frame `index`, in
  // the context of the work tree frame `repo` (kNoRepo: none): the user's own files of that
  // work tree, every .ignore down to the folder, and the .gitignore files from the work tree's
  // top down.
  [[nodiscard]] Wildcards wildcards_through(std::size_t index, std::size_t repo) const;
  // Wildcard rules the files of the frames before `index` apply, in the context of the work
  // tree frame `repo` (kNoRepo: none), the user's own files of that work tree included.
  [[nodiscard]] std::size_t applied_before(std::size_t index, std::size_t repo) const;
  // Says what the wildcard bound leaves out for the entries of the folder just pushed.
  void note_wildcards_left_out();
  [[nodiscard]] std::string folder_path(std::size_t index) const;
  [[nodiscard]] bool ignored(std::string_view name, bool is_dir);
  [[nodiscard]] std::string_view frame_path(const Frame& frame);
  [[nodiscard]] Step fail(int errnum);

  std::string root_;  // as given, used to build every path
  WalkLimits limits_;
  std::vector<Frame> frames_;  // the root's ancestors first (farthest at index 0), then the walk
  std::size_t ancestor_count_ = 0;
  Rules global_;
  bool global_loaded_ = false;
  // The info/exclude file of the work tree the root is in, read in start() before any file a
  // repository brings, and the index in frames_ of the folder it belongs to.
  Rules top_exclude_;
  std::size_t top_frame_ = kNoRepo;

  std::unordered_map<RulesKey, Held, RulesKeyHash> held_;
  // Texts met once that no folder uses now; the oldest first.
  std::list<RulesKey> released_;
  std::size_t released_bytes_ = 0;
  std::size_t met_again_bytes_ = 0;  // held by the texts met again, kept to the walk's end
  std::size_t parsed_ = 0;
  KeySet counted_;
  std::size_t rule_text_ = 0;  // distinct text parsed, everyone's
  std::size_t user_text_ = 0;  // distinct text parsed from the user's own files
  LeftOut past_total_;
  // The largest text counted against rule_text, named where it was first met.
  std::size_t largest_bytes_ = 0;
  std::string largest_path_;
  LeftOut too_large_;
  LeftOut past_wildcards_;  // count: the most rules left out for one folder's entries

  bool started_ = false;
  bool descend_ = false;  // the last entry is a folder still to be opened
  std::string path_;      // root_ + "/" + rel
  std::size_t rel_start_ = 0;
  std::string scratch_;
  std::vector<char> dents_;  // getdents64 buffer
  WalkEntry entry_;
  std::string error_;
};

// The relative path text of an entry: invalid UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string relative_path_text(std::string_view rel);

}  // namespace kavro::tools
