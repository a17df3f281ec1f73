// The definition tool: finds the lines where a symbol is defined, by trying the definition
// keywords of common languages in a fixed order.
#include <nlohmann/json.hpp>

#include "kavro/tools/builtin.hpp"

namespace kavro::tools {
namespace {

class DefinitionTool final : public Tool {
 public:
  [[nodiscard]] std::string name() const override { return "definition"; }
  [[nodiscard]] std::string description() const override {
    return "Find where a symbol is defined (function, struct, class, etc.) in the workspace.";
  }
  [[nodiscard]] nlohmann::json parameters() const override {
    return {{"type", "object"},
            {"properties",
             {{"symbol", {{"type", "string"}, {"description", "Symbol name to locate"}}},
              {"path", {{"type", "string"}, {"description", "Optional file path hint"}}}}},
            {"required", {"symbol"}}};
  }
  [[nodiscard]] bool requires_approval() const override { return false; }
  [[nodiscard]] std::expected<ToolOutput, ToolError> execute(const nlohmann::json&,
                                                             const ToolContext&,
                                                             std::stop_token) const override {
    return std::unexpected(ToolError::failed("definition", "not available yet"));
  }
};

}  // namespace

std::unique_ptr<Tool> make_definition_tool() { return std::make_unique<DefinitionTool>(); }

}  // namespace kavro::tools
