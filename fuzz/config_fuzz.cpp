// The configuration reader on arbitrary text: TOML into the value tree and the tree into the
// record. Oracle: a record that was read, written as `config show` writes it and read again,
// is written the same way (the writer's text is compared, so NaN compares equal to itself).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_input.hpp"
#include "kavro/config/config.hpp"
#include "kavro/config/toml_reader.hpp"
#include "kavro/config/toml_writer.hpp"
#include "kavro/config/value.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavro::fuzz::quiet_logging();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = kavro::config::parse_toml(text);
  if (!tree) return 0;
  auto config = kavro::config::Config::from_tree(*tree);
  if (!config) return 0;
  (void)config->to_tree();
  const auto written = kavro::config::config_to_toml(*config);
  if (!written) return 0;
  auto tree_again = kavro::config::parse_toml(*written);
  if (!tree_again) std::abort();
  auto again = kavro::config::Config::from_tree(*tree_again);
  if (!again) std::abort();
  const auto rewritten = kavro::config::config_to_toml(*again);
  if (!rewritten || *rewritten != *written) std::abort();
  return 0;
}
