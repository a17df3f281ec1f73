// The stored tool-call reader on arbitrary text. Oracle: what it accepts, written again and
// read back, gives the same records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "kavro/support/utf8.hpp"
#include "tool_calls_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavro::fuzz::quiet_logging();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto calls = kavro::session::parse_tool_calls_json(text);
  if (!calls) return 0;
  std::string written;
  kavro::session::write_tool_calls_json(*calls, written);
  auto again = kavro::session::parse_tool_calls_json(written);
  if (!again || again->size() != calls->size()) std::abort();
  for (std::size_t i = 0; i < calls->size(); ++i) {
    const auto& a = (*calls)[i];
    const auto& b = (*again)[i];
    // The writer replaces invalid UTF-8, so only valid texts must come back byte for byte.
    const auto same = [](const std::string& x, const std::string& y) {
      return !kavro::support::is_valid_utf8(x) || x == y;
    };
    if (!same(a.id, b.id) || !same(a.name, b.name) || !same(a.arguments, b.arguments)) {
      std::abort();
    }
  }
  return 0;
}
