// The search tools over a large generated tree (scripts/gen-search-tree), each timed beside
// single-threaded ripgrep doing the same search on the same tree in the same run, so the
// figures compare as ratios. scripts/bench-search prepares everything and prints the ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>

#include "kavro/config/config.hpp"
#include "kavro/tools/builtin.hpp"

namespace {

using kavro::tools::ToolContext;

// Both sides search for the same literal, so the Kavro and ripgrep timings of a pair compare as a
// ratio.
constexpr const char* kLiteral = "ZephyrQuux";
// The tool receives this regex as a plain JSON string, while the ripgrep command wraps it in
// single quotes so the shell leaves its backslashes and parentheses alone.
constexpr const char* kRegex = "fn\\s+\\w+_handler\\(";

// KAVRO_SEARCH_TREE, when set, overrides the default location for every benchmark.
std::string tree() {
  const char* dir = std::getenv("KAVRO_SEARCH_TREE");
  return dir != nullptr ? dir : "/tmp/kavro-search-tree";
}

// The marker file distinguishes a generated tree from an absent or unrelated directory; without it
// the benchmark is skipped with an error rather than timing a search of nothing.
bool tree_ready(benchmark::State& state) {
  if (std::filesystem::exists(std::filesystem::path(tree()) / ".kavro-search-tree")) return true;
  state.SkipWithError("no search tree: run scripts/gen-search-tree first");
  return false;
}

// Each iteration runs one full search rooted at the tree; the first failure skips the benchmark,
// and answer_lines records the newline count of the last output.
void run_tool(benchmark::State& state, const kavro::tools::Tool& tool, nlohmann::json args) {
  if (!tree_ready(state)) return;
  const ToolContext ctx{tree(), nullptr, nullptr};
  std::size_t lines = 0;
  for (auto _ : state) {
    auto out = tool.execute(args, ctx, {});
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    lines = static_cast<std::size_t>(std::count(out->content.begin(), out->content.end(), '\n'));
    benchmark::DoNotOptimize(out);
  }
  state.counters["answer_lines"] = static_cast<double>(lines);
}

// Each iteration starts a shell, which changes into the tree and runs rg single-threaded without a
// user config and including hidden files; the exit status is only kept from being optimised away.
void run_rg(benchmark::State& state, const std::string& args) {
  if (!tree_ready(state)) return;
  if (std::system("rg --version >/dev/null 2>&1") != 0) {
    state.SkipWithError("ripgrep (rg) is not installed");
    return;
  }
  const std::string command =
      "cd '" + tree() + "' && rg -j1 --no-config --hidden " + args + " > /dev/null";
  for (auto _ : state) {
    const int rc = std::system(command.c_str());
    benchmark::DoNotOptimize(rc);
  }
}

// Both limits are raised to the maximum so the grep tool reports every match.
kavro::config::GrepToolConfig uncapped() {
  kavro::config::GrepToolConfig caps;
  caps.max_matches = std::numeric_limits<std::size_t>::max();
  caps.max_files = std::numeric_limits<std::size_t>::max();
  return caps;
}

void BM_GrepLiteral_Kavro(benchmark::State& state) {
  run_tool(state, *kavro::tools::make_grep_tool(uncapped()), {{"pattern", kLiteral}});
}
void BM_GrepLiteral_Ripgrep(benchmark::State& state) {
  run_rg(state, std::string("-n -e ") + kLiteral + " .");
}
void BM_GrepRegex_Kavro(benchmark::State& state) {
  run_tool(state, *kavro::tools::make_grep_tool(uncapped()), {{"pattern", kRegex}});
}
void BM_GrepRegex_Ripgrep(benchmark::State& state) {
  run_rg(state, std::string("-n -e '") + kRegex + "' .");
}
void BM_GlobCpp_Kavro(benchmark::State& state) {
  run_tool(state, *kavro::tools::make_glob_tool(), {{"pattern", "**/*.cpp"}});
}
void BM_GlobCpp_Ripgrep(benchmark::State& state) { run_rg(state, "--files -g '*.cpp' | sort"); }

}  // namespace

// Wall time is measured because ripgrep runs in child processes, whose CPU time this process does
// not count.
BENCHMARK(BM_GrepLiteral_Kavro)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrepLiteral_Ripgrep)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrepRegex_Kavro)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrepRegex_Ripgrep)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GlobCpp_Kavro)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GlobCpp_Ripgrep)->Unit(benchmark::kMillisecond)->UseRealTime();
