// Runs one grep or definition call through the public tool API and reports what that call
// alone cost: its CPU time, and under callgrind (--instr-atstart=no) its instructions, since
// instrumentation is on only around execute(). Start-up, and whatever the process does before
// and after the call, is left out; the call's own walk and ignore-file reading are counted, as
// they are part of every search. Built against any kavro tree by bench/search_call/; run by
// scripts/bench-search.
#include <sys/resource.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "kavro/config/config.hpp"
#include "kavro/tools/builtin.hpp"
#include "tool_call.hpp"

namespace {

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view which = argc == 4 ? argv[1] : "";
  if (which != "grep" && which != "definition") {
    std::fprintf(stderr, "usage: search_call grep|definition DIR PATTERN_OR_SYMBOL\n");
    return 2;
  }
  auto [tool, args] = kavro::bench::search_tool_call(which, argv[3]);
  const kavro::tools::ToolContext ctx{std::filesystem::path(argv[2]), nullptr, nullptr};

  const double before = cpu_seconds();
  CALLGRIND_START_INSTRUMENTATION;
  auto out = tool->execute(args, ctx, {});
  CALLGRIND_STOP_INSTRUMENTATION;
  const double took = cpu_seconds() - before;

  if (!out) {
    std::printf("cpu %.4f error %s\n", took, out.error().message().c_str());
    return 1;
  }
  const std::string& text = out->content;
  auto lines = std::count(text.begin(), text.end(), '\n');
  if (!text.empty() && text.back() != '\n') ++lines;
  std::printf("cpu %.4f lines %td\n", took, text.starts_with("No ") ? 0 : lines);
  return 0;
}
