// The definition tool: finds the lines where a symbol is defined, by trying the definition
// keywords of common languages in a fixed order.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kavro/tools/arguments.hpp"
#include "kavro/tools/builtin.hpp"
#include "search_grep.hpp"
#include "search_read.hpp"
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
  CollectSink(std::vector<std::string>& lines, std::string_view rel, std::size_t limit,
              UndecidedLines& undecided, std::uint64_t file)
      : lines_(lines), rel_(rel), limit_(limit), undecided_(undecided), file_(file) {}
  bool on_line(std::uint64_t line_number, std::string_view line) override {
    std::string text;
    append_match_line(text, rel_, line_number, line);
    lines_.push_back(std::move(text));
    return lines_.size() < limit_;
  }
  bool on_undecided(std::uint64_t line_number) override {
    undecided_.add(file_, rel_, line_number);
    return true;
  }

 private:
  std::vector<std::string>& lines_;
  std::string_view rel_;
  std::size_t limit_;
  UndecidedLines& undecided_;
  std::uint64_t file_;
};

// Each template gathers its own lines, and the answer lists them template by template, so
// it is what a walk per template would give.
struct Template {
  explicit Template(LineRegex compiled) : regex(std::move(compiled)), searcher(regex) {}
  LineRegex regex;
  LineSearcher searcher;
  std::vector<std::string> lines;
};

// Lines a template gathers past the room the earlier ones leave are never shown. The room
// only shrinks as the earlier templates gather, so a template without room never gets it back.
std::size_t room(const std::deque<Template>& templates, std::size_t index) {
  std::size_t before = 0;
  for (std::size_t i = 0; i < index; ++i) before += templates[i].lines.size();
  return kMaxLines - std::min(before, kMaxLines);
}

// One read of a file serves all the templates: each block goes to every template that still
// has room, in template order, and the read stops once none has.
class ScanTemplates final : public BlockSink {
 public:
  ScanTemplates(std::deque<Template>& templates, std::string_view rel, UndecidedLines& undecided,
                std::uint64_t file)
      : templates_(templates), rel_(rel), undecided_(undecided), file_(file) {}
  bool on_block(std::string_view block) override {
    const std::uint64_t block_lines = count_lines(block);
    bool wanted = false;
    for (std::size_t i = 0; i < templates_.size(); ++i) {
      auto& t = templates_[i];
      const std::size_t limit = room(templates_, i);
      if (t.lines.size() >= limit) continue;
      CollectSink sink(t.lines, rel_, limit, undecided_, file_);
      // A searcher stops only once its template has no room left.
      wanted |= t.searcher.scan_block(block, sink, block_lines);
    }
    return wanted;
  }

 private:
  std::deque<Template>& templates_;
  std::string_view rel_;
  UndecidedLines& undecided_;
  std::uint64_t file_;
};

// Every template ends with the symbol, so where the symbol is a plain word a template can
// match only a line that holds it: one search for the word picks out the lines, and only
// those go to the templates.
bool is_plain_word(std::string_view symbol) {
  // One byte would pick out too many lines for the templates to try.
  if (symbol.size() < 2) return false;
  return std::ranges::all_of(symbol, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x80 || b == '_' || (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') ||
           (b >= 'A' && b <= 'Z');
  });
}

// Could a template's keyword end at `end`, just before the white space that comes before an
// occurrence of the word? Only ASCII keywords end there; a byte past ASCII may end a Unicode
// space, so it is left to the expressions.
bool keyword_may_end(std::string_view line, std::size_t end) {
  // Most places end in a byte that ends no keyword.
  static constexpr auto kLastBytes = [] {
    std::array<bool, 256> last{};
    for (const auto prefix : kTemplatePrefixes)
      last[static_cast<unsigned char>(prefix[prefix.size() - 4])] = true;
    return last;
  }();
  if (end == 0 || !kLastBytes[static_cast<unsigned char>(line[end - 1])]) return false;
  for (const auto prefix : kTemplatePrefixes) {
    // "\bfn\s+" -> "fn"
    const std::string_view keyword = prefix.substr(2, prefix.size() - 2 - 3);
    if (end >= keyword.size() && line.substr(end - keyword.size(), keyword.size()) == keyword) {
      return true;
    }
  }
  return false;
}

// Whether a template could match where the word occurs after `before`: every match is a
// keyword, white space and then the word, so an occurrence that follows no white space, or
// whose ASCII white space follows no keyword, rules itself out. Most lines that hold a common
// word (return, self, int) hold it after something else, and one look at the bytes before it
// spares them ten expressions. Conservative: the expressions decide every line it lets pass.
bool may_follow_a_keyword(std::string_view before) {
  // \t \v \f \r and space, and bytes no expression takes for white space
  const auto maybe_space = [](unsigned char b) { return b <= ' ' && b != '\n'; };
  std::size_t start = before.size();
  while (start > 0 && maybe_space(static_cast<unsigned char>(before[start - 1]))) --start;
  if (start > 0 && static_cast<unsigned char>(before[start - 1]) >= 0x80) return true;
  return start < before.size() && keyword_may_end(before, start);
}

// A line holding the word goes to every template that still has room, in template order, as
// the line would in a search of its own per template; false once none has room.
class TryTemplates final : public LineSink {
 public:
  TryTemplates(std::deque<Template>& templates, std::string_view rel, UndecidedLines& undecided,
               std::uint64_t file)
      : templates_(templates), rel_(rel), undecided_(undecided), file_(file) {}
  bool on_line(std::uint64_t line_number, std::string_view line) override {
    bool wanted = false;
    std::size_t before = 0;  // lines the earlier templates hold, so the room is known once
    for (auto& t : templates_) {
      const std::size_t limit = kMaxLines - std::min(before, kMaxLines);
      before += t.lines.size();
      if (t.lines.size() >= limit) continue;
      const LineDecision decision = t.searcher.decide_line(line);
      if (decision == LineDecision::kYes) {
        t.lines.emplace_back();
        append_match_line(t.lines.back(), rel_, line_number, line);
        ++before;
      } else if (decision == LineDecision::kUndecided) {
        undecided_.add(file_, rel_, line_number);
      }
      wanted |= t.lines.size() < limit;
    }
    return wanted;
  }
  bool may_match_at(std::string_view before) override { return may_follow_a_keyword(before); }
  // The word search is a plain word's and never runs out of budget.
  bool on_undecided(std::uint64_t) override { return true; }

 private:
  std::deque<Template>& templates_;
  std::string_view rel_;
  UndecidedLines& undecided_;
  std::uint64_t file_;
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

    // One walk for all the templates: the ignore files are read, parsed and warned about once
    // a call. A deque, since each searcher refers to the expression beside it.
    std::deque<Template> templates;
    // A line may run out of budget under several templates: it counts once.
    UndecidedLines undecided(true);
    for (const auto prefix : kTemplatePrefixes) {
      if (auto regex = LineRegex::compile(fmt::format("{}{}\\b", prefix, *symbol))) {
        templates.emplace_back(std::move(*regex));
      }
    }
    std::optional<LineRegex> word;
    if (!templates.empty() && is_plain_word(*symbol)) {
      if (auto regex = LineRegex::compile(*symbol)) word.emplace(std::move(*regex));
    }
    if (!templates.empty()) {
      std::optional<LineSearcher> word_searcher;
      if (word) word_searcher.emplace(*word);
      BlockReader reader;
      std::uint64_t file = 0;
      // Every walk runs to its end, so an unreadable folder fails the call even once the
      // answer is full; only the file reads are saved then.
      WorkspaceWalk walk(ctx.workspace);
      while (true) {
        const auto step = walk.next();
        if (step == WorkspaceWalk::Step::kEnd) break;
        if (step == WorkspaceWalk::Step::kError)
          return std::unexpected(ToolError::io(walk.error()));
        const WalkEntry& entry = walk.entry();
        if (entry.type != EntryType::kFile) continue;
        ++file;
        // Whatever the later templates hold, a line of the first one would come before
        // theirs: files are read until the first template alone holds the whole answer.
        if (templates.front().lines.size() >= kMaxLines) continue;
        const std::string rel = relative_path_text(entry.rel);
        if (!hint.empty() && rel.find(hint) == std::string::npos) continue;
        // A file that cannot be opened or read (or is no longer a regular file) is passed
        // over; lines gathered from its blocks before a read error stay.
        if (word_searcher) {
          word_searcher->begin_file();
          TryTemplates try_templates(templates, rel, undecided, file);
          ScanBlocks scan(*word_searcher, try_templates);
          reader.read_file(entry.dir, entry.name, scan);
        } else {
          for (auto& t : templates) t.searcher.begin_file();
          ScanTemplates scan(templates, rel, undecided, file);
          reader.read_file(entry.dir, entry.name, scan);
        }
      }
    }
    std::vector<std::string> lines;
    for (auto& t : templates) {
      for (auto& line : t.lines) {
        if (lines.size() < kMaxLines) lines.push_back(std::move(line));
      }
    }
    std::string answer = fmt::format("{}", fmt::join(lines, "\n"));
    // A line the search could not decide is never passed off as one that does not match.
    if (!undecided.empty()) {
      answer += fmt::format("{}({})", answer.empty() ? "" : "\n\n", undecided.notice());
    }
    if (answer.empty()) {
      return ToolOutput{fmt::format("No definition found for `{}`.", *symbol), false};
    }
    return ToolOutput{std::move(answer), false};
  }
};

}  // namespace

std::unique_ptr<Tool> make_definition_tool() { return std::make_unique<DefinitionTool>(); }

}  // namespace kavro::tools
