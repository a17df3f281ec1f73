// The search tool a benchmark calls, built through the public API alone so that one driver
// can be built against old kavro trees as well: grep lists every match, as rg does, so both
// sides do the same work.
#pragma once

#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "kavro/config/config.hpp"
#include "kavro/tools/builtin.hpp"

namespace kavro::bench {

// "grep" with `arg` as its pattern, "definition" with it as its symbol, or "glob" for "*".
inline std::pair<std::unique_ptr<tools::Tool>, nlohmann::json> search_tool_call(
    std::string_view which, const char* arg) {
  if (which == "grep") {
    config::GrepToolConfig caps;
    caps.max_matches = std::numeric_limits<std::size_t>::max();
    caps.max_files = std::numeric_limits<std::size_t>::max();
    return {tools::make_grep_tool(caps), nlohmann::json{{"pattern", arg}}};
  }
  if (which == "glob") return {tools::make_glob_tool(), nlohmann::json{{"pattern", "*"}}};
  return {tools::make_definition_tool(), nlohmann::json{{"symbol", arg}}};
}

}  // namespace kavro::bench
