// The "read" tool: a text file of the workspace as numbered lines, optionally a window of them.
#include <fmt/format.h>

#include "file_io.hpp"
#include "kavro/tools/arguments.hpp"
#include "kavro/tools/builtin.hpp"
#include "kavro/tools/workspace_path.hpp"
#include "workspace_open.hpp"

namespace kavro::tools {
namespace {

class ReadTool final : public Tool {
 public:
  std::string name() const override { return "read"; }
  std::string description() const override {
    return "Read a file from the workspace. Supports optional 1-based line offset and limit.";
  }
  nlohmann::json parameters() const override {
    return {
        {"type", "object"},
        {"properties",
         {{"path", {{"type", "string"}, {"description", "Relative file path"}}},
          {"offset", {{"type", "integer"}, {"description", "Start line (1-based)"}}},
          {"limit", {{"type", "integer"}, {"description", "Number of lines to read"}}}}},
        {"required", nlohmann::json::array({"path"})},
    };
  }
  bool requires_approval() const override { return false; }

  std::expected<ToolOutput, ToolError> execute(const nlohmann::json& args, const ToolContext& ctx,
                                               std::stop_token) const override {
    const auto path = string_arg(args, "path");
    if (!path) return std::unexpected(ToolError::invalid_args("missing path"));
    const auto offset = uint_arg(args, "offset");
    const std::uint64_t start = offset && *offset >= 1 ? *offset - 1 : 0;
    const auto limit = uint_arg(args, "limit");

    // A FIFO or a device is refused before anything is read: either would hang the turn.
    auto file = open_workspace_regular(ctx.workspace, *path);
    if (!file) return std::unexpected(std::move(file.error()));
    auto text = read_text_fd(file->fd.get());
    if (!text) return std::unexpected(std::move(text.error()));

    std::vector<std::string_view> lines;
    std::string_view rest = *text;
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
      }
      lines.push_back(line);
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }

    const std::uint64_t count = lines.size();
    std::uint64_t end = count;
    // A start past the end, or a limit past any index, is simply an empty window.
    if (limit && *limit < count && start < count - *limit) end = start + *limit;
    std::string out;
    for (std::uint64_t i = start; i < end; ++i) {
      fmt::format_to(std::back_inserter(out), "{:>6}|{}\n", i + 1, lines[i]);
    }
    return ToolOutput{std::move(out), false};
  }
};

}  // namespace

std::unique_ptr<Tool> make_read_tool() { return std::make_unique<ReadTool>(); }

}  // namespace kavro::tools
