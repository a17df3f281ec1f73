// The walk keeps one frame per open folder (plus one per ancestor of the root) holding that
// folder's rules, so deciding about an entry looks only at the folders above it.
#include "search_walk.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "kavro/support/io_error.hpp"
#include "kavro/support/utf8.hpp"
#include "search_git.hpp"

namespace kavro::tools {
namespace {

EntryType type_of_mode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryType::kDirectory;
  if (S_ISREG(mode)) return EntryType::kFile;
  if (S_ISLNK(mode)) return EntryType::kSymlink;
  return EntryType::kOther;
}

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

WorkspaceWalk::WorkspaceWalk(const std::filesystem::path& root) : root_(root.string()) {
  path_ = root_;
  if (path_.empty() || path_.back() != '/') path_ += '/';
  rel_start_ = path_.size();
}

WorkspaceWalk::~WorkspaceWalk() = default;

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
  if (!exists(join(root_abs, ".git"))) {
    for (std::size_t i = 0; i < ancestors.size(); ++i) {
      if (exists(join(ancestors[i], ".git"))) {
        repo_top = i;
        break;
      }
    }
  }
  for (std::size_t i = ancestors.size(); i-- > 0;) {
    Frame frame;
    const std::string& dir = ancestors[i];
    const std::size_t skip = dir.back() == '/' ? dir.size() : dir.size() + 1;
    frame.prefix = root_abs.substr(skip) + "/";
    frame.has_git = i == repo_top;
    frame.in_repo = i <= repo_top && repo_top != ancestors.size();
    load_rules(frame, dir, true, true);
    frames_.push_back(std::move(frame));
  }
  ancestor_count_ = frames_.size();
}

void WorkspaceWalk::load_rules(Frame& frame, const std::string& folder, bool has_ignore,
                               bool has_gitignore) {
  if (has_ignore) {
    if (auto text = read_text_file(join(folder, ".ignore")))
      frame.ignore = IgnoreFile::parse(*text);
  }
  if (frame.in_repo && has_gitignore) {
    if (auto text = read_text_file(join(folder, ".gitignore")))
      frame.git = IgnoreFile::parse(*text);
  }
  if (frame.has_git) {
    auto exclude = std::make_shared<IgnoreFile>();
    if (auto text = read_text_file(git_exclude_file(folder))) *exclude = IgnoreFile::parse(*text);
    frame.exclude = std::move(exclude);
    if (!global_loaded_) {
      global_loaded_ = true;
      if (auto path = git_global_excludes_file()) {
        if (auto text = read_text_file(*path)) {
          global_ = std::make_shared<IgnoreFile>(IgnoreFile::parse(*text));
        }
      }
    }
  }
}

bool WorkspaceWalk::push_folder() {
  const std::string folder(entry_.path);
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return false;

  Frame frame;
  frame.rel_size = entry_.rel.size();
  frame.strip = entry_.rel.empty() ? 0 : entry_.rel.size() + 1;
  bool has_ignore = false;
  bool has_gitignore = false;
  errno = 0;
  while (const dirent* d = ::readdir(dir)) {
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
    frame.children.push_back(child);
    if (name == ".git") frame.has_git = true;
    if (name == ".ignore") has_ignore = true;
    if (name == ".gitignore") has_gitignore = true;
  }
  const int read_error = errno;
  ::closedir(dir);
  if (read_error != 0) {
    errno = read_error;
    return false;
  }
  const bool parent_in_repo = !frames_.empty() && frames_.back().in_repo;
  frame.in_repo = parent_in_repo || frame.has_git;
  load_rules(frame, folder, has_ignore, has_gitignore);
  frames_.push_back(std::move(frame));
  return true;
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
  const Frame* repo = nullptr;
  for (std::size_t i = frames_.size(); i-- > 0;) {
    const Frame& f = frames_[i];
    if (!f.ignore.empty()) {
      const auto path = f.ignore.has_anchored() ? frame_path(f) : std::string_view{};
      const IgnoreMatch m = f.ignore.match(path, name, is_dir);
      if (m != IgnoreMatch::kNone) return m == IgnoreMatch::kIgnore;
    }
    if (repo == nullptr) {
      if (git_match == IgnoreMatch::kNone && !f.git.empty()) {
        const auto path = f.git.has_anchored() ? frame_path(f) : std::string_view{};
        git_match = f.git.match(path, name, is_dir);
      }
      if (f.has_git) repo = &f;
    }
  }
  if (git_match != IgnoreMatch::kNone) return git_match == IgnoreMatch::kIgnore;
  if (repo == nullptr) return false;
  IgnoreMatch m = IgnoreMatch::kNone;
  if (repo->exclude && !repo->exclude->empty())
    m = repo->exclude->match(frame_path(*repo), name, is_dir);
  if (m == IgnoreMatch::kNone && global_) m = global_->match(frame_path(*repo), name, is_dir);
  return m == IgnoreMatch::kIgnore;
}

WorkspaceWalk::Step WorkspaceWalk::next() {
  if (!started_) {
    started_ = true;
    entry_ = WalkEntry{root_, std::string_view{}, EntryType::kOther};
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
    if (!push_folder()) return fail(errno);
  }
  while (frames_.size() > ancestor_count_) {
    Frame& f = frames_.back();
    if (f.next_child >= f.children.size()) {
      frames_.pop_back();
      continue;
    }
    const Child child = f.children[f.next_child++];
    const std::string_view name = std::string_view(f.names).substr(child.offset, child.size);
    path_.resize(rel_start_ + f.rel_size);
    if (f.rel_size > 0) path_ += '/';
    path_ += name;
    entry_ = WalkEntry{path_, std::string_view(path_).substr(rel_start_), child.type};
    if (!child.known) {
      struct stat st;
      if (::lstat(path_.c_str(), &st) != 0) return fail(errno);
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
