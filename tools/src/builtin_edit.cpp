// The "edit" tool: replaces one unique occurrence of a text in an existing workspace file.
// A text that is missing or occurs more than once leaves the file untouched, so the model
// never changes a place it did not mean.
#include <fmt/format.h>

#include "file_io.hpp"
#include "kavro/support/utf8.hpp"
#include "kavro/tools/arguments.hpp"
#include "kavro/tools/builtin.hpp"
#include "kavro/tools/workspace_path.hpp"
#include "workspace_open.hpp"

namespace kavro::tools {
namespace {

// Non-overlapping, left to right. An empty needle matches at every character boundary.
std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  if (needle.empty()) return support::char_count(text) + 1;
  std::size_t count = 0;
  for (std::size_t pos = text.find(needle); pos != std::string_view::npos;
       pos = text.find(needle, pos + needle.size())) {
    ++count;
  }
  return count;
}

constexpr int kEditAttempts = 4;

class EditTool final : public Tool {
 public:
  std::string name() const override { return "edit"; }
  std::string description() const override {
    return "Replace an exact unique string in a file with new content.";
  }
  nlohmann::json parameters() const override {
    return {
        {"type", "object"},
        {"properties",
         {{"path", {{"type", "string"}}},
          {"old_string", {{"type", "string"}}},
          {"new_string", {{"type", "string"}}}}},
        {"required", nlohmann::json::array({"path", "old_string", "new_string"})},
    };
  }
  bool requires_approval() const override { return true; }

  std::expected<ToolOutput, ToolError> execute(const nlohmann::json& args, const ToolContext& ctx,
                                               std::stop_token) const override {
    const auto path = string_arg(args, "path");
    if (!path) return std::unexpected(ToolError::invalid_args("missing path"));
    const auto old_string = string_arg(args, "old_string");
    if (!old_string) return std::unexpected(ToolError::invalid_args("missing old_string"));
    const auto new_string = string_arg(args, "new_string");
    if (!new_string) return std::unexpected(ToolError::invalid_args("missing new_string"));

    // The file is read and written through one handle on its folder, so both reach the same
    // file; a link that appears on the path in between makes the edit start over.
    for (int attempt = 0; attempt < kEditAttempts; ++attempt) {
      // Only a regular file is edited: a FIFO or a device would hang the turn.
      auto file = open_workspace_regular(ctx.workspace, *path);
      if (!file) return std::unexpected(std::move(file.error()));
      auto text = read_text_fd(file->fd.get());
      if (!text) return std::unexpected(std::move(text.error()));
      file->fd.reset();
      const WorkspaceEntry& entry = file->entry;

      const std::size_t count = count_occurrences(*text, *old_string);
      if (count == 0) return std::unexpected(ToolError::failed("edit", "old_string not found"));
      if (count > 1) {
        return std::unexpected(ToolError::failed(
            "edit", fmt::format("old_string matched {} times; must be unique", count)));
      }
      // With an empty needle a single match means the file is empty.
      const std::size_t at = old_string->empty() ? 0 : text->find(*old_string);
      text->replace(at, old_string->size(), *new_string);
      auto written = write_file_at(entry.dir.get(), entry.name, *text);
      if (written) return ToolOutput{fmt::format("Updated {}", *path), false};
      if (!is_link_race(written.error())) {
        return std::unexpected(ToolError::io_errno(written.error()));
      }
    }
    return std::unexpected(ToolError::path_not_allowed(*path));
  }
};

}  // namespace

std::unique_ptr<Tool> make_edit_tool() { return std::make_unique<EditTool>(); }

}  // namespace kavro::tools
