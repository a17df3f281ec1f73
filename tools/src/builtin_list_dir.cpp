// The "list_dir" tool: the entries of a workspace folder, folders first, each group by name.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "kavro/support/scope_exit.hpp"
#include "kavro/support/utf8.hpp"
#include "kavro/tools/arguments.hpp"
#include "kavro/tools/builtin.hpp"
#include "kavro/tools/workspace_path.hpp"
#include "workspace_open.hpp"

namespace kavro::tools {
namespace {

// Answers each call with one line per entry of a workspace folder, "[dir] name" or "[file] name".
// Sorting whole lines puts every "[dir] " line before every "[file] " line, since 'd' sorts before
// 'f', and orders each group by the bytes of the name.
class ListDirTool final : public Tool {
 public:
  std::string name() const override { return "list_dir"; }
  std::string description() const override {
    return "List files and directories in a workspace path.";
  }
  nlohmann::json parameters() const override {
    return {
        {"type", "object"},
        {"properties",
         {{"path", {{"type", "string"}, {"description", "Relative directory path, default '.'"}}}}},
    };
  }
  bool requires_approval() const override { return false; }

  std::expected<ToolOutput, ToolError> execute(const nlohmann::json& args, const ToolContext& ctx,
                                               std::stop_token) const override {
    // Without a path argument the workspace folder itself is listed.
    const std::string path = string_arg(args, "path").value_or(".");
    auto fd = open_workspace_file(ctx.workspace, path, O_RDONLY | O_DIRECTORY);
    if (!fd) return std::unexpected(std::move(fd.error()));
    DIR* dir = ::fdopendir(fd->get());
    if (dir == nullptr) return std::unexpected(ToolError::io_errno(errno));
    (void)fd->release();  // closedir closes it
    support::ScopeExit close_dir([dir] { ::closedir(dir); });

    std::vector<std::string> lines;
    for (;;) {
      // readdir returns null both at the end of the folder and on error; clearing errno first is
      // what tells the two apart.
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        if (errno != 0) return std::unexpected(ToolError::io_errno(errno));
        break;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir = entry->d_type == DT_DIR;
      // Some file systems leave d_type as DT_UNKNOWN, so the entry is checked by fstatat in the
      // same folder. AT_SYMLINK_NOFOLLOW makes a link to a folder count as a file, as a DT_LNK
      // entry does above.
      if (entry->d_type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          return std::unexpected(ToolError::io_errno(errno));
        }
        is_dir = S_ISDIR(st.st_mode);
      }
      // Names that are not valid UTF-8 are converted lossily rather than failing the listing.
      lines.push_back(std::string(is_dir ? "[dir] " : "[file] ") + support::to_utf8_lossy(name));
    }
    std::sort(lines.begin(), lines.end());
    // An empty folder gives empty content, not an error.
    return ToolOutput{fmt::format("{}", fmt::join(lines, "\n")), false};
  }
};

}  // namespace

std::unique_ptr<Tool> make_list_dir_tool() { return std::make_unique<ListDirTool>(); }

}  // namespace kavro::tools
