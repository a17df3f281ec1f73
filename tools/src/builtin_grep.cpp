// The grep tool: reports the workspace lines that match a regular expression, within the
// configured caps on match lines and scanned files.
#include <nlohmann/json.hpp>

#include "kavro/config/config.hpp"
#include "kavro/tools/builtin.hpp"

namespace kavro::tools {
namespace {

class GrepTool final : public Tool {
 public:
  explicit GrepTool(const config::GrepToolConfig& config) : config_(config) {}

  [[nodiscard]] std::string name() const override { return "grep"; }
  [[nodiscard]] std::string description() const override {
    return "Search file contents with a regular expression under the workspace.";
  }
  [[nodiscard]] nlohmann::json parameters() const override {
    return {{"type", "object"},
            {"properties",
             {{"pattern", {{"type", "string"}, {"description", "Regex pattern"}}},
              {"glob", {{"type", "string"}, {"description", "Optional file glob filter"}}}}},
            {"required", {"pattern"}}};
  }
  [[nodiscard]] bool requires_approval() const override { return false; }
  [[nodiscard]] std::expected<ToolOutput, ToolError> execute(const nlohmann::json&,
                                                             const ToolContext&,
                                                             std::stop_token) const override {
    return std::unexpected(ToolError::failed("grep", "not available yet"));
  }

 private:
  config::GrepToolConfig config_;
};

}  // namespace

std::unique_ptr<Tool> make_grep_tool(const config::GrepToolConfig& config) {
  return std::make_unique<GrepTool>(config);
}

}  // namespace kavro::tools
