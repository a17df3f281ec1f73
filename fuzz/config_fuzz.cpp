// The configuration reader on arbitrary text: TOML into the value tree and the tree into the
// record. Oracles: a record that was read, written as `config show` writes it and read again,
// is written the same way (the writer's text is compared, so NaN compares equal to itself);
// and characters in the ranges where the system toml++ has a faulty whitespace test (see
// sanitizer_ignore.txt) parse like any other character: the text with each of them swapped
// for a harmless one of the same length succeeds or fails alike, failing at the same place.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "kavro/config/config.hpp"
#include "kavro/config/toml_reader.hpp"
#include "kavro/config/toml_writer.hpp"
#include "kavro/config/value.hpp"

namespace {

bool in_faulty_range(char32_t c) {
  return (c >= 0xa1 && c <= 0x499) || (c >= 0x2c8e && c <= 0x3087 && c != 0x3000) ||
         (c >= 0xfba6 && c <= 0xfefe);
}

// `text` with every two- or three-byte UTF-8 sequence for such a character replaced by
// U+07FF or U+E000 (neither is whitespace; same byte count, so same columns). Empty when there
// is none.
std::string with_faulty_characters_swapped(std::string_view text) {
  std::string out(text);
  bool swapped = false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto b = static_cast<unsigned char>(out[i]);
    auto cont = [&](std::size_t k) {
      return i + k < out.size() && (static_cast<unsigned char>(out[i + k]) & 0xc0) == 0x80;
    };
    if ((b & 0xe0) == 0xc0 && cont(1)) {
      const char32_t c = ((b & 0x1fu) << 6) | (static_cast<unsigned char>(out[i + 1]) & 0x3fu);
      if (in_faulty_range(c)) out.replace(i, 2, "\u07ff"), swapped = true;
      i += 1;
    } else if ((b & 0xf0) == 0xe0 && cont(1) && cont(2)) {
      const char32_t c = ((b & 0x0fu) << 12) |
                         ((static_cast<unsigned char>(out[i + 1]) & 0x3fu) << 6) |
                         (static_cast<unsigned char>(out[i + 2]) & 0x3fu);
      // A longer form than needed is invalid UTF-8 and must stay so.
      if (c >= 0x800 && in_faulty_range(c)) out.replace(i, 3, "\ue000"), swapped = true;
      i += 2;
    }
  }
  return swapped ? out : std::string();
}

std::string_view first_line(std::string_view s) { return s.substr(0, s.find('\n')); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavro::fuzz::quiet_logging();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = kavro::config::parse_toml(text);

  const std::string swapped = with_faulty_characters_swapped(text);
  if (!swapped.empty()) {
    auto twin = kavro::config::parse_toml(swapped);
    if (tree.has_value() != twin.has_value()) std::abort();
    if (!tree && first_line(tree.error()) != first_line(twin.error())) std::abort();
  }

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
