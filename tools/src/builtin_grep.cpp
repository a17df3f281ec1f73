// The grep tool: reports the workspace lines that match a regular expression, within the
// configured caps on match lines and scanned files.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "kavro/config/config.hpp"
#include "kavro/tools/arguments.hpp"
#include "kavro/tools/builtin.hpp"
#include "search_glob.hpp"
#include "search_grep.hpp"
#include "search_walk.hpp"

namespace kavro::tools {
namespace {

// Appends each matching line of one file until the call's cap is reached.
class CappedSink final : public LineSink {
 public:
  CappedSink(std::string& out, std::uint64_t& count, std::uint64_t cap, std::string_view rel,
             UndecidedLines& undecided, std::uint64_t file)
      : out_(out), count_(count), cap_(cap), rel_(rel), undecided_(undecided), file_(file) {}
  // The count is the call's total across files, shared through a reference. Returning false once
  // it reaches the cap stops this file's search, so the cap bounds the whole call, not each file.
  bool on_line(std::uint64_t line_number, std::string_view line) override {
    if (count_ >= cap_) return false;
    append_match_line(out_, rel_, line_number, line);
    out_ += '\n';
    ++count_;
    return true;
  }
  // An undecided line is recorded only while the cap has room. At the cap it also stops the file.
  bool on_undecided(std::uint64_t line_number) override {
    if (count_ >= cap_) return false;
    undecided_.add(file_, rel_, line_number);
    return true;
  }

 private:
  std::string& out_;
  std::uint64_t& count_;
  std::uint64_t cap_;
  std::string_view rel_;
  UndecidedLines& undecided_;
  std::uint64_t file_;
};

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
  [[nodiscard]] std::expected<ToolOutput, ToolError> execute(const nlohmann::json& args,
                                                             const ToolContext& ctx,
                                                             std::stop_token stop) const override {
    const auto pattern = string_arg(args, "pattern");
    if (!pattern) return std::unexpected(ToolError::invalid_args("missing pattern"));
    auto regex = LineRegex::compile(*pattern);
    if (!regex) {
      return std::unexpected(
          ToolError::invalid_args(fmt::format("invalid regex: {}", regex.error())));
    }
    const auto filter_text = string_arg(args, "glob");
    // The filter is only compiled once a regular file is reached, so a bad filter in a
    // workspace without files is never noticed.
    std::optional<GlobPattern> filter;

    const std::uint64_t max_matches = config_.max_matches;
    const std::uint64_t max_files = config_.max_files;
    // Each matched line in out ends with a newline, and each note starts with one.
    std::string out;
    std::uint64_t matches = 0;
    std::uint64_t scanned = 0;
    // One searcher, built once from the compiled regex, serves every file of the call.
    LineSearcher searcher(*regex);
    UndecidedLines undecided;
    WorkspaceWalk walk(ctx.workspace);
    while (true) {
      const auto step = walk.next();
      if (step == WorkspaceWalk::Step::kEnd) break;
      // The file cap is checked before the error check, on any entry that is not the end. So once
      // max_files files were scanned, a pending walk error goes unreported. The note is also added
      // even if only folders remain. With max_files 0, the first entry stops the call before any
      // file.
      if (scanned >= max_files) {
        out += fmt::format("\n(stopped after scanning {} files)\n", max_files);
        break;
      }
      if (step == WorkspaceWalk::Step::kError) return std::unexpected(ToolError::io(walk.error()));
      const WalkEntry& entry = walk.entry();
      if (entry.type != EntryType::kFile) continue;
      ++scanned;
      // Cancellation is checked only at every hundredth scanned file (the 100th, 200th, and so
      // on). A stop request can go unnoticed for up to 99 files.
      if (scanned % 100 == 0 && stop.stop_requested()) {
        return std::unexpected(ToolError::cancelled());
      }
      const std::string rel = relative_path_text(entry.rel);
      if (filter_text) {
        if (!filter) {
          auto compiled = GlobPattern::compile(*filter_text);
          if (!compiled)
            return std::unexpected(ToolError::invalid_args(compiled.error().message()));
          filter.emplace(std::move(*compiled));
        }
        if (!filter->matches(rel)) continue;
      }
      // The file number given to undecided lines is scanned, which counts files before the glob
      // filter drops any.
      CappedSink sink(out, matches, max_matches, rel, undecided, scanned);
      searcher.search_file(entry.dir, entry.name, sink);  // an unreadable file is passed over
      // A file that brings the matches to the cap ends the walk with a truncation note, even if no
      // later file would have matched.
      if (matches >= max_matches) {
        out += "\n(truncated at max matches)\n";
        break;
      }
    }
    // A line the search could not decide is never passed off as one that does not match.
    if (!undecided.empty()) out += fmt::format("\n({})\n", undecided.notice());
    // Checked after the notes are appended, so output that holds only a note is not reported as no
    // matches.
    if (out.empty()) return ToolOutput{"No matches found.", false};
    return ToolOutput{std::move(out), false};
  }

 private:
  config::GrepToolConfig config_;
};

}  // namespace

std::unique_ptr<Tool> make_grep_tool(const config::GrepToolConfig& config) {
  return std::make_unique<GrepTool>(config);
}

}  // namespace kavro::tools
