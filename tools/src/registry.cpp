// The ordered tool list of one agent and the dispatch of one call.
#include "kavro/tools/registry.hpp"

#include "kavro/tools/approval.hpp"

namespace kavro::tools {

void ToolRegistry::register_tool(std::unique_ptr<Tool> tool) { tools_.push_back(std::move(tool)); }

const Tool* ToolRegistry::get(std::string_view name) const {
  for (const auto& tool : tools_) {
    if (tool->name() == name) return tool.get();
  }
  return nullptr;
}

std::vector<llm::ToolDefinition> ToolRegistry::definitions() const {
  std::vector<llm::ToolDefinition> out;
  out.reserve(tools_.size());
  for (const auto& tool : tools_) {
    out.push_back(llm::ToolDefinition{tool->name(), tool->description(), tool->parameters()});
  }
  return out;
}

std::expected<ToolOutput, ToolError> ToolRegistry::execute(std::string_view name,
                                                           const nlohmann::json& arguments,
                                                           const ToolContext& ctx,
                                                           std::stop_token stop) const {
  const Tool* tool = get(name);
  if (tool == nullptr) return std::unexpected(ToolError::failed(std::string(name), "unknown tool"));
  if (tool->requires_approval()) {
    // Without an approver nobody can consent. An approver answers "no" when a stop ends its
    // wait, and that is not the user's denial.
    if (!ctx.approver || !ctx.approver->approve(std::string(name), arguments, stop)) {
      if (stop.stop_requested()) return std::unexpected(ToolError::cancelled());
      return std::unexpected(ToolError::denied());
    }
  }
  return tool->execute(arguments, ctx, std::move(stop));
}

}  // namespace kavro::tools
