// The glob tool: lists the workspace files whose relative path matches a glob pattern.
#include <nlohmann/json.hpp>

#include "kavro/tools/builtin.hpp"

namespace kavro::tools {
namespace {

class GlobTool final : public Tool {
 public:
  [[nodiscard]] std::string name() const override { return "glob"; }
  [[nodiscard]] std::string description() const override {
    return "Find files matching a glob pattern under the workspace.";
  }
  [[nodiscard]] nlohmann::json parameters() const override {
    return {{"type", "object"},
            {"properties",
             {{"pattern", {{"type", "string"}, {"description", "Glob pattern, e.g. **/*.rs"}}}}},
            {"required", {"pattern"}}};
  }
  [[nodiscard]] bool requires_approval() const override { return false; }
  [[nodiscard]] std::expected<ToolOutput, ToolError> execute(const nlohmann::json&,
                                                             const ToolContext&,
                                                             std::stop_token) const override {
    return std::unexpected(ToolError::failed("glob", "not available yet"));
  }
};

}  // namespace

std::unique_ptr<Tool> make_glob_tool() { return std::make_unique<GlobTool>(); }

}  // namespace kavro::tools
