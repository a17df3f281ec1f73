// The "write" tool: creates or replaces a workspace file, creating missing parent folders.
#include <fmt/format.h>

#include "file_io.hpp"
#include "kavro/tools/arguments.hpp"
#include "kavro/tools/builtin.hpp"
#include "kavro/tools/workspace_path.hpp"

namespace kavro::tools {
namespace {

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

    auto resolved = resolve_workspace_path(ctx.workspace, *path);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    if (resolved->has_parent_path()) {
      std::error_code ec;
      std::filesystem::create_directories(resolved->parent_path(), ec);
      if (ec) return std::unexpected(ToolError::io(ec));
    }
    if (auto written = replace_file(*resolved, *content); !written) {
      return std::unexpected(std::move(written.error()));
    }
    return ToolOutput{fmt::format("Wrote {} bytes to {}", content->size(), *path), false};
  }
};

}  // namespace

std::unique_ptr<Tool> make_write_tool() { return std::make_unique<WriteTool>(); }

}  // namespace kavro::tools
