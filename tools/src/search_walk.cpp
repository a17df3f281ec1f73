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

// A size for a warning: whole MiB where it is one, else bytes.
std::string size_text(std::size_t bytes) {
  constexpr std::size_t kMiB = 1024 * 1024;
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  return fmt::format("{} bytes", bytes);
}

}  // namespace

WorkspaceWalk::WorkspaceWalk(const std::filesystem::path& root, WalkLimits limits)
    : root_(root.string()), limits_(limits) {
  path_ = root_;
  if (path_.empty() || path_.back() != '/') path_ += '/';
  rel_start_ = path_.size();
}

WorkspaceWalk::~WorkspaceWalk() {
  // Said once each, when the counts are known: the search may have shown files that git hides,
  // or hidden files that git shows.
  if (too_large_.count > 0) {
    kWalkLog.warn(
        "ignore files larger than {} are left out and their rules are not applied; split or "
        "shorten them. first={} files_left_out={} limit_bytes={}",
        size_text(kRulesFileLimit), too_large_.first, too_large_.count, kRulesFileLimit);
  }
  if (past_total_.count > 0) {
    kWalkLog.warn(
        "ignore files past {} of rule text in one search are left out and their rules are not "
        "applied; shorten the largest ignore files or search a smaller folder. first={} "
        "largest={} largest_bytes={} files_left_out={} limit_bytes={}",
        size_text(limits_.rule_text), past_total_.first, largest_path_, largest_bytes_,
        past_total_.count, limits_.rule_text);
  }
  if (past_wildcards_.count > 0) {
    kWalkLog.warn(
        "wildcard rules past the {} that one file or folder is checked against are left out and "
        "not applied; use fewer wildcard rules (plain names, paths and unanchored endings such "
        "as *.o do not count; an anchored one such as /*.o does). first={} "
        "most_rules_left_out={} limit={}",
        kWildcardRulesPerEntry, past_wildcards_.first, past_wildcards_.count,
        kWildcardRulesPerEntry);
  }
}

std::string WorkspaceWalk::file_path(std::string_view base, std::string_view file) {
  return file.starts_with('/') ? std::string(file) : join(base, file);
}

void WorkspaceWalk::LeftOut::add(std::size_t n, std::string_view base, std::string_view file) {
  if (count == 0) first = file_path(base, file);
  count += n;
}

bool WorkspaceWalk::KeySet::contains(const RulesKey& key) const {
  if (slots_.empty()) return false;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = key.second & mask;; i = (i + 1) & mask) {
    if (slots_[i] == key) return true;
    if (slots_[i].first == 0) return false;
  }
}

void WorkspaceWalk::KeySet::insert(const RulesKey& key) {
  // The keys are keyed hashes, so their low bits spread evenly and nothing can crowd them: the
  // slots may fill up to seven eighths, where a look that misses reads some 30 slots in a row,
  // a few cache lines, once for each text the walk parses.
  if ((size_ + 1) * 8 > slots_.size() * 7) {
    const std::size_t slots = std::max<std::size_t>(64, slots_.size() * 2);
    std::vector<RulesKey> old = std::exchange(slots_, std::vector<RulesKey>(slots));
    size_ = 0;
    for (const auto& k : old) {
      if (k.first != 0) insert(k);
    }
  }
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = key.second & mask;
  while (slots_[i].first != 0) {
    if (slots_[i] == key) return;
    i = (i + 1) & mask;
  }
  slots_[i] = key;
  ++size_;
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
  // stays small): it is read each time, but counted once against the limit however often it
  // is met, and parsed at most twice (see the class comment).
  const RulesKey key{text->size(), keyed_hash(*text)};
  if (const auto it = held_.find(key); it != held_.end()) {
    take_up(it->second);
    return {it->second.file.get(), key};
  }
  const std::size_t size = text->size();
  // Counted before, so parsed before and dropped since: it is parsed once more and kept.
  const bool met_again = counted_.contains(key);
  if (!met_again) {
    // The user's files count against the limit for everyone, but only theirs leave them out.
    // So user_text_ never passes the limit, while rule_text_ may, by what the user's files add
    // late.
    const std::size_t used = users_own ? user_text_ : rule_text_;
    if (size > limits_.rule_text - std::min(used, limits_.rule_text)) {
      past_total_.add(1, base, file);
      return {};
    }
    counted_.insert(key);
    rule_text_ += size;
    if (users_own) user_text_ += size;
    // The first file that left another out may be a small one: the warning names the largest
    // too, the one worth shortening.
    if (size > largest_bytes_) {
      largest_bytes_ = size;
      largest_path_ = file_path(base, file);
    }
  }
  auto parsed = std::make_unique<const IgnoreFile>(IgnoreFile::parse(*text));
  ++parsed_;
  const IgnoreFile* rules = parsed.get();
  const std::size_t bytes = held_entry_bytes() + parsed->heap_bytes();
  Held& held = held_.emplace(key, Held{std::move(parsed), bytes, 1, false, {}}).first->second;
  if (met_again) keep_to_the_end(held);
  return {rules, key};
}

std::size_t WorkspaceWalk::held_entry_bytes() {
  // The file object, its node in held_ (with the next pointer and the cached hash of a node of
  // an unordered_map), the bucket that leads to it, and its node in released_.
  return heap_block_bytes(sizeof(IgnoreFile)) +
         heap_block_bytes(sizeof(decltype(held_)::value_type) + 2 * sizeof(void*)) + sizeof(void*) +
         heap_block_bytes(sizeof(RulesKey) + 2 * sizeof(void*));
}

void WorkspaceWalk::take_up(Held& held) {
  if (held.uses++ == 0 && !held.met_again) {
    released_bytes_ -= held.bytes;
    released_.erase(held.released);
  }
  keep_to_the_end(held);
}

void WorkspaceWalk::keep_to_the_end(Held& held) {
  if (held.met_again) return;
  held.met_again = true;
  met_again_bytes_ += held.bytes;
}

std::size_t WorkspaceWalk::kept_budget() const {
  // A tree that repeats its texts is likely to repeat those met once too: it keeps as much of
  // them as it holds of the texts met again. Both are distinct texts it admitted, so what it
  // holds in all stays within what keeping every parsed file would hold.
  return std::max(limits_.kept, met_again_bytes_);
}

void WorkspaceWalk::release(Rules& rules) {
  if (rules.file == nullptr) return;
  rules.file = nullptr;
  const auto it = held_.find(rules.key);
  if (it == held_.end()) return;
  Held& held = it->second;
  if (--held.uses > 0 || held.met_again) return;
  held.released = released_.insert(released_.end(), rules.key);
  released_bytes_ += held.bytes;
  trim_released();
}

void WorkspaceWalk::trim_released() {
  while (!released_.empty() && released_bytes_ > kept_budget()) {
    const auto it = held_.find(released_.front());
    released_.pop_front();
    released_bytes_ -= it->second.bytes;
    held_.erase(it);
  }
}

WorkspaceWalk::Wildcards WorkspaceWalk::wildcards_of(const Rules& rules) {
  if (rules.file == nullptr) return {};
  const std::size_t kept = rules.file->wildcard_rules();
  return {kept, kept + rules.file->dropped_rules()};
}

WorkspaceWalk::Wildcards WorkspaceWalk::wildcards_through(std::size_t index,
                                                          std::size_t repo) const {
  Wildcards all = frames_[index].ignore_upto;
  if (repo == kNoRepo) return all;
  all += frames_[repo].users;
  // Git's files apply from the top of the entry's own work tree down.
  if (index >= repo) {
    const Wildcards above = repo > 0 ? frames_[repo - 1].git_upto : Wildcards{};
    const Wildcards& upto = frames_[index].git_upto;
    all += Wildcards{upto.kept - above.kept, upto.held - above.held};
  }
  return all;
}

std::size_t WorkspaceWalk::applied_before(std::size_t index, std::size_t repo) const {
  if (index > 0) return wildcards_through(index - 1, repo).kept;
  return repo == kNoRepo ? 0 : frames_[repo].users.kept;
}

void WorkspaceWalk::note_wildcards_left_out() {
  const std::size_t index = frames_.size() - 1;
  const std::size_t repo = frames_.back().repo;
  const Wildcards all = wildcards_through(index, repo);
  const std::size_t left_out = all.held - std::min(all.kept, kWildcardRulesPerEntry);
  if (left_out == 0) return;
  past_wildcards_.count = std::max(past_wildcards_.count, left_out);
  if (!past_wildcards_.first.empty()) return;
  // Named once a walk: the first file, in the order they are applied, whose rules fall short.
  std::size_t before = 0;
  const auto falls_short = [&](const Rules& rules) {
    const Wildcards w = wildcards_of(rules);
    const bool short_of = w.held > w.kept || before + w.kept > kWildcardRulesPerEntry;
    before += w.kept;
    return short_of;
  };
  if (repo != kNoRepo) {
    if (global_loaded_ && falls_short(global_)) {
      if (const auto path = git_global_excludes_file()) past_wildcards_.first = *path;
      return;
    }
    if (falls_short(frames_[repo].exclude)) {
      // Relative to the working folder as the folder's path is, or absolute.
      past_wildcards_.first = git_exclude_file(AT_FDCWD, folder_path(repo));
      return;
    }
  }
  for (std::size_t i = 0; i <= index; ++i) {
    if (falls_short(frames_[i].ignore)) {
      past_wildcards_.first = join(folder_path(i), ".ignore");
      return;
    }
    if (repo != kNoRepo && i >= repo && falls_short(frames_[i].git)) {
      past_wildcards_.first = join(folder_path(i), ".gitignore");
      return;
    }
  }
}

std::string WorkspaceWalk::folder_path(std::size_t index) const {
  if (index < ancestor_count_) return frames_[index].folder;
  const std::size_t size = frames_[index].rel_size;
  return size == 0 ? root_ : path_.substr(0, rel_start_ + size);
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
    load_global();
    const std::string file = git_exclude_file(AT_FDCWD, top_folder);
    top_exclude_ = read_rules(AT_FDCWD, file, top_folder, /*users_own=*/true);
  }
  for (std::size_t i = ancestors.size(); i-- > 0;) {
    Frame frame;
    const std::string& dir = ancestors[i];
    const std::size_t skip = dir.back() == '/' ? dir.size() : dir.size() + 1;
    frame.prefix = root_abs.substr(skip) + "/";
    frame.folder = dir;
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
  const std::size_t index = frames_.size();
  const Frame* above = frames_.empty() ? nullptr : &frames_.back();
  frame.repo = above != nullptr ? above->repo : kNoRepo;
  if (frame.has_git) {
    frame.repo = index;
    if (index == top_frame_) {
      frame.exclude = std::exchange(top_exclude_, Rules{});  // read and counted first, in start()
    } else {
      // A work tree nested in the walk: the user's own files come before those it brings, as
      // for the root's, and the global file is read here when the root is in no work tree.
      load_global();
      const std::string file = git_exclude_file(dir, folder);
      frame.exclude = read_rules(dir, file, base, /*users_own=*/true);
    }
    frame.users = wildcards_of(global_);
    frame.users += wildcards_of(frame.exclude);
  }
  frame.ignore = read_rules(dir, join(folder, ".ignore"), base, /*users_own=*/false, ignore);
  if (frame.in_repo) {
    frame.git = read_rules(dir, join(folder, ".gitignore"), base, /*users_own=*/false, gitignore);
  }
  frame.ignore_upto = above != nullptr ? above->ignore_upto : Wildcards{};
  frame.ignore_upto += wildcards_of(frame.ignore);
  frame.git_upto = above != nullptr ? above->git_upto : Wildcards{};
  frame.git_upto += wildcards_of(frame.git);
}

void WorkspaceWalk::load_global() {
  // Read once a walk, and only where a work tree is, the only place it applies.
  if (global_loaded_) return;
  global_loaded_ = true;
  if (const auto path = git_global_excludes_file()) {
    global_ = read_rules(AT_FDCWD, *path, "", /*users_own=*/true);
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
  note_wildcards_left_out();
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
  const std::size_t repo = frames_.back().repo;
  // `before`: the wildcard rules the files applied ahead of this one take from the entry's
  // budget.
  const auto match = [&](const Frame& f, const Rules& rules, std::size_t before) {
    if (rules.file == nullptr || rules.file->empty()) return IgnoreMatch::kNone;
    const auto path = rules.file->has_anchored() ? frame_path(f) : std::string_view{};
    const std::size_t room = kWildcardRulesPerEntry - std::min(before, kWildcardRulesPerEntry);
    return rules.file->match(path, name, name_hash, is_dir, room);
  };
  for (std::size_t i = frames_.size(); i-- > 0;) {
    const Frame& f = frames_[i];
    const bool git =
        repo != kNoRepo && i >= repo && git_match == IgnoreMatch::kNone && f.git.file != nullptr;
    if (f.ignore.file == nullptr && !git) continue;
    const std::size_t before = applied_before(i, repo);
    if (const IgnoreMatch m = match(f, f.ignore, before); m != IgnoreMatch::kNone) {
      return m == IgnoreMatch::kIgnore;
    }
    if (git) git_match = match(f, f.git, before + wildcards_of(f.ignore).kept);
  }
  if (git_match != IgnoreMatch::kNone) return git_match == IgnoreMatch::kIgnore;
  if (repo == kNoRepo) return false;
  const Frame& top = frames_[repo];
  IgnoreMatch m = match(top, top.exclude, wildcards_of(global_).kept);
  if (m == IgnoreMatch::kNone) m = match(top, global_, 0);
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
