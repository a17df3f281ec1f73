// The walk keeps one frame per open folder (plus one per ancestor of the root) holding that
// folder's rules, so deciding about an entry looks only at the folders above it.
#include "search_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "kavro/support/io_error.hpp"
#include "kavro/support/log.hpp"
#include "kavro/support/regular_file.hpp"
#include "kavro/support/utf8.hpp"
#include "search_git.hpp"
#include "search_read.hpp"

namespace kavro::tools {
namespace {

// Handles held on the folders the walk is inside; a deeper chain gives up the farthest ones
// and reopens them on the way back, so no depth can exhaust the process's descriptors.
constexpr std::size_t kHeldFolders = 64;
constexpr std::size_t kDentsBuffer = 32 * 1024;

EntryType type_of_mode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryType::kDirectory;
  if (S_ISREG(mode)) return EntryType::kFile;
  if (S_ISLNK(mode)) return EntryType::kSymlink;
  return EntryType::kOther;
}

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

constinit support::LogTarget kWalkLog("kavro_tools::walk");

}  // namespace

WorkspaceWalk::WorkspaceWalk(const std::filesystem::path& root, std::size_t rule_text_limit)
    : root_(root.string()), rule_text_limit_(rule_text_limit) {
  path_ = root_;
  if (path_.empty() || path_.back() != '/') path_ += '/';
  rel_start_ = path_.size();
}

WorkspaceWalk::~WorkspaceWalk() {
  // Said once each, when the counts are known: the search may have shown files that git hides,
  // or hidden files that git shows.
  if (past_total_.count > 0) {
    kWalkLog.warn(
        "ignore files past the rule text one search reads are left out, their rules not applied "
        "first={} left_out={} limit_bytes={}",
        past_total_.first, past_total_.count, rule_text_limit_);
  }
  if (too_large_.count > 0) {
    kWalkLog.warn(
        "ignore files larger than one such file may be are left out, their rules not applied "
        "first={} left_out={} limit_bytes={}",
        too_large_.first, too_large_.count, kRulesFileLimit);
  }
  if (past_wildcards_.count > 0) {
    kWalkLog.warn(
        "wildcard rules past those one entry is checked against are left out, not applied "
        "first={} left_out={} limit={}",
        past_wildcards_.first, past_wildcards_.count, kWildcardRulesPerEntry);
  }
}

void WorkspaceWalk::LeftOut::add(std::size_t n, std::string_view base, std::string_view file) {
  if (count == 0) first = file.starts_with('/') ? std::string(file) : join(base, file);
  count += n;
}

WorkspaceWalk::Rules WorkspaceWalk::read_rules(int dir, const std::string& file,
                                               std::string_view base, bool users_own,
                                               Listed listed) {
  // Rules that a repository brings are read as git reads them, never through a link; a FIFO
  // or a device in their place counts as no file (see read_text_file_at). The user's own files
  // may be links, as git reads them too.
  if (listed == Listed::kNone) return {};
  if (listed == Listed::kRegular) run_search_open_hook(dir, file.c_str());
  auto text = listed == Listed::kRegular ? read_listed_text_file_at(dir, file)
                                         : read_text_file_at(dir, file, /*follow_link=*/users_own);
  if (!text) {
    if (text.error() == support::FileRefusal::kTooLarge) too_large_.add(1, base, file);
    return {};
  }
  if (text->empty()) return {};
  // A repository can hold the same large file in every folder (one object in git, so the clone
  // stays small): it is read each time, but parsed and held once while folders use it.
  Rules rules{nullptr, RulesKey{text->size(), keyed_hash(*text)}, 0};
  if (const auto it = live_.find(rules.key); it != live_.end()) {
    rules.file = it->second;
    return rules;
  }
  for (auto it = released_.begin(); it != released_.end(); ++it) {
    if (it->first != rules.key) continue;
    rules.file = std::move(it->second);
    released_text_ -= rules.key.first;
    released_.erase(it);
    live_.emplace(rules.key, rules.file);
    return rules;
  }
  // The user's files count against the limit for everyone, but only theirs leave them out. So
  // user_text_ never passes the limit, while rule_text_ may, by what the user's files add late.
  const std::size_t used = users_own ? user_text_ : rule_text_;
  const std::size_t room = rule_text_limit_ - std::min(used, rule_text_limit_);
  if (text->size() > room) {
    past_total_.add(1, base, file);
    return {};
  }
  rule_text_ += text->size();
  if (users_own) user_text_ += text->size();
  trim_released(text->size());  // what is kept for later folders gives way to what is parsed
  rules.file = std::make_shared<const IgnoreFile>(IgnoreFile::parse(*text));
  live_.emplace(rules.key, rules.file);
  return rules;
}

void WorkspaceWalk::apply_wildcards(Rules& rules, std::size_t& used, std::string_view base,
                                    std::string_view file) {
  if (!rules.file) return;
  const std::size_t kept = rules.file->wildcard_rules();
  rules.wildcards = std::min(kept, kWildcardRulesPerEntry - std::min(used, kWildcardRulesPerEntry));
  used += rules.wildcards;
  const std::size_t left_out = kept - rules.wildcards + rules.file->dropped_rules();
  if (left_out > 0) past_wildcards_.add(left_out, base, file);
}

void WorkspaceWalk::release(Rules& rules) {
  if (!rules.file) return;
  rules.file.reset();
  const auto it = live_.find(rules.key);
  if (it == live_.end() || it->second.use_count() > 1) return;
  released_.emplace_back(it->first, std::move(it->second));
  released_text_ += it->first.first;
  live_.erase(it);
  trim_released(0);
}

void WorkspaceWalk::trim_released(std::size_t room) {
  // A few files no folder uses now stay parsed for the next folders, which often hold the same
  // small file; within kRulesFileLimit bytes, so one file of the largest size can wait.
  constexpr std::size_t kReleasedFiles = 16;
  while (!released_.empty() &&
         (released_.size() > kReleasedFiles || released_text_ + room > kRulesFileLimit)) {
    released_text_ -= released_.front().first.first;
    released_.pop_front();
  }
}

std::string relative_path_text(std::string_view rel) { return support::to_utf8_lossy(rel); }

WorkspaceWalk::Step WorkspaceWalk::fail(int errnum) {
  error_ = fmt::format("{}: {}", entry_.path, support::os_error_text(errnum));
  return Step::kError;
}

void WorkspaceWalk::start() {
  // The rules of the root's ancestors, farthest first. Ancestors are taken from the resolved
  // root, as git sees the folder.
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::canonical(root_, ec);
  if (ec) absolute = std::filesystem::absolute(root_, ec).lexically_normal();
  if (ec) return;
  std::vector<std::string> ancestors;
  for (auto p = absolute.parent_path(); absolute != absolute.root_path() && !p.empty();
       p = p.parent_path()) {
    ancestors.push_back(p.string());
    if (p == p.root_path()) break;
  }
  const std::string root_abs = absolute.string();
  // Git's rules reach up to the top of the nearest work tree and no further.
  std::size_t repo_top = ancestors.size();  // index into ancestors (nearest first)
  std::string top_folder;
  if (exists(join(root_abs, ".git"))) {
    top_folder = root_abs;
    top_frame_ = ancestors.size();  // the root's frame comes after all the ancestors'
  } else {
    for (std::size_t i = 0; i < ancestors.size(); ++i) {
      if (exists(join(ancestors[i], ".git"))) {
        repo_top = i;
        top_folder = ancestors[i];
        top_frame_ = ancestors.size() - 1 - i;
        break;
      }
    }
  }
  if (!top_folder.empty()) {
    // The user's own files first, so that no file a repository brings can push them out.
    load_global(base_wildcards_);
    const std::string file = git_exclude_file(AT_FDCWD, top_folder);
    top_exclude_ = read_rules(AT_FDCWD, file, top_folder, /*users_own=*/true);
    apply_wildcards(top_exclude_, base_wildcards_, top_folder, file);
  }
  for (std::size_t i = ancestors.size(); i-- > 0;) {
    Frame frame;
    const std::string& dir = ancestors[i];
    const std::size_t skip = dir.back() == '/' ? dir.size() : dir.size() + 1;
    frame.prefix = root_abs.substr(skip) + "/";
    frame.has_git = i == repo_top;
    frame.in_repo = i <= repo_top && repo_top != ancestors.size();
    load_rules(frame, AT_FDCWD, dir, Listed::kUnknown, Listed::kUnknown);
    frames_.push_back(std::move(frame));
  }
  ancestor_count_ = frames_.size();
}

void WorkspaceWalk::load_rules(Frame& frame, int dir, const std::string& folder, Listed ignore,
                               Listed gitignore) {
  // A walked folder is named "" relative to its handle; the log names it by its path.
  const std::string_view base = folder.empty() ? entry_.path : std::string_view(folder);
  std::size_t used = frames_.empty() ? base_wildcards_ : frames_.back().wildcards;
  frame.ignore = read_rules(dir, join(folder, ".ignore"), base, /*users_own=*/false, ignore);
  apply_wildcards(frame.ignore, used, base, ".ignore");
  if (frame.in_repo) {
    frame.git = read_rules(dir, join(folder, ".gitignore"), base, /*users_own=*/false, gitignore);
    apply_wildcards(frame.git, used, base, ".gitignore");
  }
  if (frame.has_git) {
    if (frames_.size() == top_frame_) {
      frame.exclude = std::move(top_exclude_);  // read and counted first, in start()
    } else {
      // A repository nested in the walk: its info/exclude (and, when the root is in no work
      // tree, the global file) is read where the walk meets it.
      load_global(used);
      const std::string file = git_exclude_file(dir, folder);
      frame.exclude = read_rules(dir, file, base, /*users_own=*/true);
      apply_wildcards(frame.exclude, used, base, file);
    }
  }
  frame.wildcards = used;
}

void WorkspaceWalk::load_global(std::size_t& used) {
  // Read once a walk, and only where a work tree is, the only place it applies.
  if (global_loaded_) return;
  global_loaded_ = true;
  if (const auto path = git_global_excludes_file()) {
    global_ = read_rules(AT_FDCWD, *path, "", /*users_own=*/true);
    apply_wildcards(global_, used, "", *path);
  }
}

int WorkspaceWalk::push_folder() {
  const bool is_root = frames_.size() == ancestor_count_;
  // The root may be reached through a link (the user's choice); below it nothing is followed,
  // not even a folder swapped for a link after it was listed.
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (is_root ? 0 : O_NOFOLLOW);
  support::UniqueFd fd(::openat(entry_.dir, entry_.name, flags));
  if (!fd) return errno;

  Frame frame;
  frame.rel_size = entry_.rel.size();
  frame.strip = entry_.rel.empty() ? 0 : entry_.rel.size() + 1;
  Listed ignore = Listed::kNone;
  Listed gitignore = Listed::kNone;
  if (dents_.empty()) dents_.resize(kDentsBuffer);
  for (;;) {
    const ssize_t got = ::getdents64(fd.get(), dents_.data(), dents_.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) break;
    for (std::size_t pos = 0; pos < static_cast<std::size_t>(got);) {
      const auto* d = reinterpret_cast<const struct dirent64*>(dents_.data() + pos);
      pos += d->d_reclen;
      const std::string_view name(d->d_name);
      if (name == "." || name == "..") continue;
      Child child{static_cast<std::uint32_t>(frame.names.size()),
                  static_cast<std::uint32_t>(name.size()), EntryType::kOther, true};
      switch (d->d_type) {
        case DT_DIR:
          child.type = EntryType::kDirectory;
          break;
        case DT_REG:
          child.type = EntryType::kFile;
          break;
        case DT_LNK:
          child.type = EntryType::kSymlink;
          break;
        case DT_UNKNOWN:
          child.known = false;
          break;
        default:
          break;
      }
      frame.names += name;
      frame.names += '\0';  // so the name can be handed to openat in place
      frame.children.push_back(child);
      if (name == ".git") frame.has_git = true;
      if (name == ".ignore" || name == ".gitignore") {
        // A rules file a repository brings is read only when it is a regular file of its own.
        const Listed listed = !child.known                     ? Listed::kUnknown
                              : child.type == EntryType::kFile ? Listed::kRegular
                                                               : Listed::kNone;
        (name == ".ignore" ? ignore : gitignore) = listed;
      }
    }
  }
  const bool parent_in_repo = !frames_.empty() && frames_.back().in_repo;
  frame.in_repo = parent_in_repo || frame.has_git;
  load_rules(frame, fd.get(), "", ignore, gitignore);
  frame.fd = std::move(fd);
  frames_.push_back(std::move(frame));
  release_deep_handle();
  return 0;
}

void WorkspaceWalk::release_deep_handle() {
  if (frames_.size() - ancestor_count_ <= kHeldFolders) return;
  Frame& frame = frames_[frames_.size() - 1 - kHeldFolders];
  if (!frame.fd) return;
  struct stat st {};
  if (::fstat(frame.fd.get(), &st) == 0) {
    frame.dev = st.st_dev;
    frame.ino = st.st_ino;
  }
  frame.fd.reset();
}

void WorkspaceWalk::drop_frames(std::size_t keep) {
  while (frames_.size() > keep) {
    Frame& frame = frames_.back();
    release(frame.ignore);
    release(frame.git);
    release(frame.exclude);
    frames_.pop_back();
  }
}

int WorkspaceWalk::pop_folder() {
  const support::UniqueFd child = std::move(frames_.back().fd);
  drop_frames(frames_.size() - 1);
  if (frames_.size() <= ancestor_count_) return 0;
  Frame& parent = frames_.back();
  if (parent.fd) return 0;
  // The folder just left was opened by name from this one, so its ".." is this one, unless
  // something moved it meanwhile: then the walk cannot find its way back.
  support::UniqueFd fd(::openat(child.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  int error = 0;
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    error = errno;
  } else if (st.st_dev != parent.dev || st.st_ino != parent.ino) {
    error = ENOENT;
  }
  if (error != 0) {
    path_.resize(rel_start_ + parent.rel_size);
    drop_frames(ancestor_count_);
    return error;
  }
  parent.fd = std::move(fd);
  return 0;
}

std::string_view WorkspaceWalk::frame_path(const Frame& frame) {
  const std::string_view rel = entry_.rel;
  if (frame.prefix.empty()) return rel.substr(frame.strip);
  scratch_.assign(frame.prefix);
  scratch_ += rel;
  return scratch_;
}

bool WorkspaceWalk::ignored(std::string_view name, bool is_dir) {
  // .ignore rules outrank git's; within each kind the nearest folder with a matching rule
  // decides. Git's rules stop at the top of the entry's own work tree.
  IgnoreMatch git_match = IgnoreMatch::kNone;
  // Hashed once for all the folders' files: a keyed hash costs more than a plain one.
  const std::uint32_t name_hash = IgnoreRuleTable::hash(name);
  const auto match = [&](const Frame& f, const Rules& rules) {
    if (!rules.file || rules.file->empty()) return IgnoreMatch::kNone;
    const auto path = rules.file->has_anchored() ? frame_path(f) : std::string_view{};
    return rules.file->match(path, name, name_hash, is_dir, rules.wildcards);
  };
  const Frame* repo = nullptr;
  for (std::size_t i = frames_.size(); i-- > 0;) {
    const Frame& f = frames_[i];
    if (const IgnoreMatch m = match(f, f.ignore); m != IgnoreMatch::kNone) {
      return m == IgnoreMatch::kIgnore;
    }
    if (repo == nullptr) {
      if (git_match == IgnoreMatch::kNone) git_match = match(f, f.git);
      if (f.has_git) repo = &f;
    }
  }
  if (git_match != IgnoreMatch::kNone) return git_match == IgnoreMatch::kIgnore;
  if (repo == nullptr) return false;
  IgnoreMatch m = match(*repo, repo->exclude);
  if (m == IgnoreMatch::kNone) m = match(*repo, global_);
  return m == IgnoreMatch::kIgnore;
}

WorkspaceWalk::Step WorkspaceWalk::next() {
  if (!started_) {
    started_ = true;
    entry_ = WalkEntry{root_, std::string_view{}, EntryType::kOther, AT_FDCWD, root_.c_str()};
    struct stat st;
    if (::stat(root_.c_str(), &st) != 0) return fail(errno);
    entry_.type = type_of_mode(st.st_mode);
    if (entry_.type == EntryType::kDirectory) {
      start();
      descend_ = true;
    }
    return Step::kEntry;
  }
  if (descend_) {
    descend_ = false;
    if (const int error = push_folder(); error != 0) return fail(error);
  }
  while (frames_.size() > ancestor_count_) {
    Frame& f = frames_.back();
    if (f.next_child >= f.children.size()) {
      if (const int error = pop_folder(); error != 0) {
        // Named after the folder it could not return to (pop_folder left its path in path_).
        entry_.path = path_.size() == rel_start_ ? std::string_view(root_) : path_;
        return fail(error);
      }
      continue;
    }
    const Child child = f.children[f.next_child++];
    const char* name_at = f.names.data() + child.offset;
    const std::string_view name(name_at, child.size);
    path_.resize(rel_start_ + f.rel_size);
    if (f.rel_size > 0) path_ += '/';
    path_ += name;
    entry_ = WalkEntry{path_, std::string_view(path_).substr(rel_start_), child.type, f.fd.get(),
                       name_at};
    if (!child.known) {
      struct stat st;
      if (::fstatat(f.fd.get(), name_at, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(errno);
      entry_.type = type_of_mode(st.st_mode);
    }
    const bool is_dir = entry_.type == EntryType::kDirectory;
    if (ignored(name, is_dir)) continue;
    descend_ = is_dir;
    return Step::kEntry;
  }
  return Step::kEnd;
}

}  // namespace kavro::tools
