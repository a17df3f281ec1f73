// The ordered tools of one agent: look-up by name, the tool list offered to the model, and
// the dispatch of one call (look-up, approval, execution).
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string_view>
#include <vector>

#include "kavro/llm/chat.hpp"
#include "kavro/tools/tool.hpp"

namespace kavro::tools {

// Filled while its agent is built and only read afterwards; reading is safe from any thread.
// Order is insertion order; duplicate names are kept and look-up returns the first.
class ToolRegistry {
 public:
  ToolRegistry() = default;
  ToolRegistry(ToolRegistry&&) noexcept = default;
  ToolRegistry& operator=(ToolRegistry&&) noexcept = default;

  // The nine built-in tools in their fixed order, with the grep and shell settings copied from
  // the configuration now (later changes do not reach them).
  [[nodiscard]] static ToolRegistry with_builtins(const config::LoadedConfig& config);

  // Appends the tool at the end; no check of any kind.
  void register_tool(std::unique_ptr<Tool> tool);

  // The first tool whose name equals `name` byte for byte, or nullptr.
  [[nodiscard]] const Tool* get(std::string_view name) const;

  // One definition per tool in registry order; parameters are built anew on each call.
  [[nodiscard]] std::vector<llm::ToolDefinition> definitions() const;

  // One call: unknown name -> Failed(name, "unknown tool"); a tool that requires approval is
  // run only when the context's approver says yes (otherwise Denied, or Cancelled when a stop
  // ended the approval's wait); then the tool's own result. Nothing is retried.
  [[nodiscard]] std::expected<ToolOutput, ToolError> execute(std::string_view name,
                                                             const nlohmann::json& arguments,
                                                             const ToolContext& ctx,
                                                             std::stop_token stop = {}) const;

  [[nodiscard]] std::size_t size() const { return tools_.size(); }
  [[nodiscard]] const std::vector<std::unique_ptr<Tool>>& tools() const { return tools_; }

 private:
  std::vector<std::unique_ptr<Tool>> tools_;
};

}  // namespace kavro::tools
