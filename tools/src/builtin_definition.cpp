// The definition tool: finds the lines where a symbol is defined, by trying the definition
// keywords of common languages in a fixed order.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <nlohmann/json.hpp>

#include "kavro/tools/arguments.hpp"
#include "kavro/tools/builtin.hpp"
#include "search_grep.hpp"
#include "search_walk.hpp"

namespace kavro::tools {
namespace {

// Tried in this order; the symbol goes between each prefix and the closing word boundary,
// unescaped, so the model may pass a pattern.
constexpr std::array<std::string_view, 10> kTemplatePrefixes = {
    "\\bfn\\s+",    "\\bstruct\\s+",   "\\benum\\s+", "\\btrait\\s+", "\\btype\\s+",
    "\\bclass\\s+", "\\bfunction\\s+", "\\bdef\\s+",  "\\bconst\\s+", "\\blet\\s+"};
constexpr std::size_t kMaxLines = 20;

class CollectSink final : public LineSink {
 public:
  CollectSink(std::vector<std::string>& lines, std::string_view rel) : lines_(lines), rel_(rel) {}
  bool on_line(std::uint64_t line_number, std::string_view line) override {
    if (lines_.size() >= kMaxLines) return false;
    std::string text;
    append_match_line(text, rel_, line_number, line);
    lines_.push_back(std::move(text));
    return true;
  }

 private:
  std::vector<std::string>& lines_;
  std::string_view rel_;
};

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
  [[nodiscard]] std::expected<ToolOutput, ToolError> execute(const nlohmann::json& args,
                                                             const ToolContext& ctx,
                                                             std::stop_token) const override {
    const auto symbol = string_arg(args, "symbol");
    if (!symbol) return std::unexpected(ToolError::invalid_args("missing symbol"));
    const std::string hint = string_arg(args, "path").value_or("");

    std::vector<std::string> lines;
    for (const auto prefix : kTemplatePrefixes) {
      auto regex = LineRegex::compile(fmt::format("{}{}\\b", prefix, *symbol));
      if (!regex) continue;
      LineSearcher searcher(*regex);
      // Every walk runs to its end, so an unreadable folder fails the call even once the
      // answer is full; only the file reads are saved then.
      WorkspaceWalk walk(ctx.workspace);
      while (true) {
        const auto step = walk.next();
        if (step == WorkspaceWalk::Step::kEnd) break;
        if (step == WorkspaceWalk::Step::kError)
          return std::unexpected(ToolError::io(walk.error()));
        const WalkEntry& entry = walk.entry();
        if (entry.type != EntryType::kFile || lines.size() >= kMaxLines) continue;
        const std::string rel = relative_path_text(entry.rel);
        if (!hint.empty() && rel.find(hint) == std::string::npos) continue;
        CollectSink sink(lines, rel);
        searcher.search_file(entry.dir, entry.name, sink);
      }
    }
    if (lines.empty()) {
      return ToolOutput{fmt::format("No definition found for `{}`.", *symbol), false};
    }
    return ToolOutput{fmt::format("{}", fmt::join(lines, "\n")), false};
  }
};

}  // namespace

std::unique_ptr<Tool> make_definition_tool() { return std::make_unique<DefinitionTool>(); }

}  // namespace kavro::tools
