// Path arguments of the file tools are resolved like `realpath -m`: every symbolic link is
// followed (dangling ones too), ".." after a missing component is taken lexically, and the
// result must stay under the canonical workspace root. Checking the text alone would let a
// link inside the workspace lead a write outside it.
#include "kavro/tools/workspace_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include "workspace_open.hpp"

namespace kavro::tools {
namespace {

namespace fs = std::filesystem;

// Matches the kernel's own limit on links followed in one lookup.
constexpr int kMaxLinks = 40;

std::vector<std::string> split_components(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t slash = text.find('/', pos);
    const std::size_t end = slash == std::string_view::npos ? text.size() : slash;
    if (end > pos) out.emplace_back(text.substr(pos, end - pos));
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return out;
}

// Resolves `pending` components on top of `resolved` (canonical, absolute, "/" for the file
// system root). Returns false when links loop or nest too deeply.
bool resolve_components(std::string& resolved, std::deque<std::string> pending) {
  bool missing = false;  // once a component does not exist, the rest is taken lexically
  int links = 0;
  while (!pending.empty()) {
    std::string comp = std::move(pending.front());
    pending.pop_front();
    if (comp == ".") continue;
    if (comp == "..") {
      const auto slash = resolved.rfind('/');
      resolved.erase(slash == 0 ? 1 : slash);
      continue;
    }
    std::string next = resolved == "/" ? "/" + comp : resolved + "/" + comp;
    if (!missing) {
      struct stat st {};
      if (::lstat(next.c_str(), &st) != 0) {
        missing = true;
      } else if (S_ISLNK(st.st_mode)) {
        if (++links > kMaxLinks) return false;
        std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
        ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
        // A link that changed under us is read again with a larger buffer.
        while (n >= static_cast<ssize_t>(target.size())) {
          target.resize(target.size() * 2);
          n = ::readlink(next.c_str(), target.data(), target.size());
        }
        if (n < 0) return false;
        target.resize(static_cast<std::size_t>(n));
        auto parts = split_components(target);
        pending.insert(pending.begin(), parts.begin(), parts.end());
        if (!target.empty() && target.front() == '/') resolved = "/";
        continue;
      }
    }
    resolved = std::move(next);
  }
  return true;
}

std::optional<std::string> canonical_root(const fs::path& root) {
  std::error_code ec;
  fs::path absolute = root.is_absolute() ? root : fs::absolute(root, ec);
  if (ec) return std::nullopt;
  std::string resolved = "/";
  auto parts = split_components(absolute.native());
  if (!resolve_components(resolved, {parts.begin(), parts.end()})) return std::nullopt;
  return resolved;
}

bool is_under(std::string_view path, std::string_view base) {
  if (base == "/") return true;
  if (path.substr(0, base.size()) != base) return false;
  return path.size() == base.size() || path[base.size()] == '/';
}

}  // namespace

std::expected<WorkspaceLocation, ToolError> resolve_workspace_location(const fs::path& root,
                                                                       std::string_view path) {
  auto refuse = [&] { return std::unexpected(ToolError::path_not_allowed(std::string(path))); };
  if (path.find('\0') != std::string_view::npos) return refuse();
  if (!path.empty() && path.front() == '/') return refuse();
  const auto parts = split_components(path);
  for (const auto& part : parts) {
    if (part == "..") return refuse();
  }
  auto base = canonical_root(root);
  if (!base) return refuse();
  std::string resolved = *base;
  if (!resolve_components(resolved, {parts.begin(), parts.end()})) return refuse();
  if (!is_under(resolved, *base)) return refuse();
  std::string relative = resolved.substr(base->size());
  if (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
  return WorkspaceLocation{std::move(*base), std::move(relative)};
}

std::expected<fs::path, ToolError> resolve_workspace_path(const fs::path& root,
                                                          std::string_view path) {
  auto location = resolve_workspace_location(root, path);
  if (!location) return std::unexpected(std::move(location.error()));
  if (location->relative.empty()) return fs::path(std::move(location->root));
  return fs::path(location->root) / location->relative;
}

}  // namespace kavro::tools
