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
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavro/support/unique_fd.hpp"
#include "search_ignore.hpp"

namespace kavro::tools {

enum class EntryType : std::uint8_t { kDirectory, kFile, kSymlink, kOther };

// The rule text one walk parses, all its ignore files together, identical files counted once.
// A byte of the densest rules (distinct names of two to four characters) costs about 7 bytes
// of memory and 15 ns to parse, so at this limit a search holds at most some 230 MB of rules
// and parses them in about a second; the largest single file (kRulesFileLimit, 16 MiB) fits
// twice, and no real tree comes near it.
inline constexpr std::size_t kIgnoreTextLimit = 32 * 1024 * 1024;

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
// Ignore files of the same content are parsed once per walk and their rules shared. Past
// `rule_text_limit` bytes of distinct rule text, further ignore files are left out (their
// rules do not apply) and the walk's end says so in one warning in the log.
class WorkspaceWalk {
 public:
  enum class Step { kEntry, kError, kEnd };

  explicit WorkspaceWalk(const std::filesystem::path& root,
                         std::size_t rule_text_limit = kIgnoreTextLimit);
  ~WorkspaceWalk();
  WorkspaceWalk(const WorkspaceWalk&) = delete;
  WorkspaceWalk& operator=(const WorkspaceWalk&) = delete;

  // Entry: see entry(). Error: a folder (or the root) could not be read, see error(); the
  // walk may go on after it. End: nothing more.
  [[nodiscard]] Step next();
  [[nodiscard]] const WalkEntry& entry() const { return entry_; }
  // "{path}: {system text} (os error {n})"
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  struct Child {
    std::uint32_t offset;
    std::uint32_t size;
    EntryType type;
    bool known;  // false: the file system did not say, ask lstat
  };
  struct Frame {
    // The path of an entry relative to this folder is prefix + rel.substr(strip).
    std::string prefix;
    std::size_t strip = 0;
    std::size_t rel_size = 0;                  // size of this folder's own rel
    std::shared_ptr<const IgnoreFile> ignore;  // null: none, or left out
    std::shared_ptr<const IgnoreFile> git;
    bool has_git = false;  // a ".git" entry: this folder is the top of a work tree
    bool in_repo = false;
    std::shared_ptr<const IgnoreFile> exclude;  // only where has_git
    std::string names;                          // the children's names, each followed by a NUL
    std::vector<Child> children;
    std::size_t next_child = 0;
    // The open folder; invalid for the root's ancestors and for folders whose handle was given
    // up to stay within kHeldFolders, which keep their identity instead.
    support::UniqueFd fd;
    dev_t dev = 0;
    ino_t ino = 0;
  };

  void start();
  // 0 or the errno value.
  [[nodiscard]] int push_folder();
  void release_deep_handle();
  [[nodiscard]] int pop_folder();
  void load_rules(Frame& frame, int dir, const std::string& folder, bool has_ignore,
                  bool has_gitignore);
  // The rules of `text`, read from `file` (absolute, or relative to the folder `base`); null
  // for a file without rules or one left out.
  [[nodiscard]] std::shared_ptr<const IgnoreFile> rules_of(std::string_view text,
                                                           std::string_view base,
                                                           const std::string& file);
  [[nodiscard]] bool ignored(std::string_view name, bool is_dir);
  [[nodiscard]] std::string_view frame_path(const Frame& frame);
  [[nodiscard]] Step fail(int errnum);

  std::string root_;           // as given, used to build every path
  std::vector<Frame> frames_;  // the root's ancestors first (farthest at index 0), then the walk
  std::size_t ancestor_count_ = 0;
  std::shared_ptr<const IgnoreFile> global_;
  bool global_loaded_ = false;

  // Rules parsed by this walk, by the size and keyed_hash of their text: two texts that agree
  // on both are taken as the same (a chance of one in 2^64 per pair, and no file can be aimed
  // at another without the process's secret), so the texts themselves need not be kept.
  std::map<std::pair<std::size_t, std::uint64_t>, std::shared_ptr<const IgnoreFile>> parsed_;
  std::size_t rule_text_ = 0;  // distinct text parsed
  std::size_t rule_text_limit_;
  std::size_t left_out_ = 0;  // ignore files past the limit
  std::string first_left_out_;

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
