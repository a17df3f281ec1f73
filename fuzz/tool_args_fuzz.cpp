// Tool-argument repair on arbitrary argument text and answer text, the way the turn loop
// feeds it. Oracle: a repair only ever produces an object whose "path" is a string.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "kavro/agent/tool_args.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavro::fuzz::quiet_logging();
  kavro::fuzz::FuzzInput input(data, size);
  static constexpr std::string_view kNames[] = {"read", "edit", "write", "list_dir"};
  const std::string_view name = kNames[input.byte() % 4];
  const std::string arguments(input.until("\n\n"));
  const std::string_view answer = input.rest();

  auto parsed = nlohmann::json::parse(arguments, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) parsed = nlohmann::json{{"raw", arguments}};
  const nlohmann::json before = parsed;
  const auto repaired = kavro::agent::repair_tool_arguments(name, answer, std::move(parsed));
  if (repaired != before) {
    const auto path = repaired.find("path");
    if (!repaired.is_object() || path == repaired.end() || !path->is_string()) std::abort();
    if (!kavro::agent::looks_like_path(path->get_ref<const std::string&>())) std::abort();
  }
  (void)kavro::agent::log_preview(answer, size % 64);
  return 0;
}
