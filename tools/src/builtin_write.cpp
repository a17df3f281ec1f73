// The "write" tool: creates or replaces a workspace file, creating missing parent folders.
#include <fmt/format.h>

#include "file_io.hpp"
#include "kavro/tools/arguments.hpp"
#include "kavro/tools/builtin.hpp"
#include "kavro/tools/workspace_path.hpp"
#include "workspace_open.hpp"

namespace kavro::tools {
namespace {

constexpr int kWriteAttempts = 4;

class WriteTool final : public Tool {
 public:
  std::string name() const override { return "write"; }
  std::string description() const override {
    return "Write content to a file, creating parent directories if needed.";
  }
  nlohmann::json parameters() const override {
    return {
        {"type", "object"},
        {"properties", {{"path", {{"type", "string"}}}, {"content", {{"type", "string"}}}}},
        {"required", nlohmann::json::array({"path", "content"})},
    };
  }
  bool requires_approval() const override { return true; }

  std::expected<ToolOutput, ToolError> execute(const nlohmann::json& args, const ToolContext& ctx,
                                               std::stop_token) const override {
    const auto path = string_arg(args, "path");
    if (!path) return std::unexpected(ToolError::invalid_args("missing path"));
    const auto content = string_arg(args, "content");
    if (!content) return std::unexpected(ToolError::invalid_args("missing content"));

    // Another process may swap a folder on the path for a link after it was resolved; the
    // write then refuses the link and the path is resolved again.
    for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
      auto entry = open_workspace_parent(ctx.workspace, *path, /*create_parents=*/true);
      if (!entry) return std::unexpected(std::move(entry.error()));
      auto written = write_file_at(entry->dir.get(), entry->name, *content);
      if (written) {
        return ToolOutput{fmt::format("Wrote {} bytes to {}", content->size(), *path), false};
      }
      if (!is_link_race(written.error())) {
        return std::unexpected(ToolError::io_errno(written.error()));
      }
    }
    return std::unexpected(ToolError::path_not_allowed(*path));
  }
};

}  // namespace

std::unique_ptr<Tool> make_write_tool() { return std::make_unique<WriteTool>(); }

}  // namespace kavro::tools
