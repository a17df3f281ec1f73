// An MCP server's output line by line, read the way the client reads an answer: a line that
// is valid UTF-8 and JSON, then its result as a tool list or a tool-call result, and the
// result written again as the debug log writes it.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "fuzz_input.hpp"
#include "kavro/mcp/mcp_types.hpp"
#include "kavro/support/json.hpp"
#include "kavro/support/utf8.hpp"

namespace {

void read_result(const nlohmann::json& result) {
  (void)kavro::support::json_dump(result);
  if (auto call = kavro::mcp::McpToolCallResult::from_value(result)) {
    (void)kavro::mcp::tool_result_text(*call);
  }
  if (!result.is_object()) return;
  const auto tools = result.find("tools");
  if (tools == result.end() || !tools->is_array()) return;
  for (const auto& entry : *tools) {
    if (!kavro::mcp::McpToolInfo::from_value(entry)) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavro::fuzz::quiet_logging();
  kavro::fuzz::FuzzInput input(data, size);
  while (!input.rest().empty()) {
    const std::string_view line = input.until("\n");
    if (!kavro::support::is_valid_utf8(line)) continue;
    const std::string_view trimmed = kavro::support::trim(line);
    if (trimmed.empty()) continue;
    const auto value = nlohmann::json::parse(trimmed, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded() || !value.is_object()) continue;
    if (const auto error = value.find("error"); error != value.end()) {
      (void)kavro::support::json_dump(*error);
      continue;
    }
    if (const auto result = value.find("result"); result != value.end()) read_result(*result);
  }
  return 0;
}
