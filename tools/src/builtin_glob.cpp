// The glob tool: lists the workspace files whose relative path matches a glob pattern.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "kavro/tools/arguments.hpp"
#include "kavro/tools/builtin.hpp"
#include "search_glob.hpp"
#include "search_walk.hpp"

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
  [[nodiscard]] std::expected<ToolOutput, ToolError> execute(const nlohmann::json& args,
                                                             const ToolContext& ctx,
                                                             std::stop_token) const override {
    const auto pattern = string_arg(args, "pattern");
    if (!pattern) return std::unexpected(ToolError::invalid_args("missing pattern"));
    // A pattern that fails to compile is refused as invalid arguments before any walking, so a bad
    // pattern fails even in an empty workspace.
    auto glob = GlobPattern::compile(*pattern);
    if (!glob) return std::unexpected(ToolError::invalid_args(glob.error().message()));

    std::vector<std::string> found;
    WorkspaceWalk walk(ctx.workspace);
    while (true) {
      const auto step = walk.next();
      if (step == WorkspaceWalk::Step::kEnd) break;
      // A walk error ends the whole call with an I/O error, and the files found so far are
      // dropped.
      if (step == WorkspaceWalk::Step::kError) return std::unexpected(ToolError::io(walk.error()));
      // Only file entries are tested. Folders and other kinds never appear in the list, even when
      // their path matches.
      if (walk.entry().type != EntryType::kFile) continue;
      // The pattern is tested against the path text relative to the workspace, not against an
      // absolute path.
      std::string rel = relative_path_text(walk.entry().rel);
      if (glob->matches(rel)) found.push_back(std::move(rel));
    }
    // Sorting makes the list independent of walk order. With no match the output is an empty
    // string, not a message.
    std::sort(found.begin(), found.end());
    return ToolOutput{fmt::format("{}", fmt::join(found, "\n")), false};
  }
};

}  // namespace

std::unique_ptr<Tool> make_glob_tool() { return std::make_unique<GlobTool>(); }

}  // namespace kavro::tools
