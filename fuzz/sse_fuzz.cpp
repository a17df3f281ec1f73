// Both stream parsers on arbitrary bytes cut into arbitrary chunks. Oracle: the items do not
// depend on where the network cut the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "kavro/llm/sse.hpp"

namespace {

using kavro::llm::SseBuffer;
using kavro::llm::StreamItem;

using Parser = std::vector<StreamItem> (*)(SseBuffer&, std::string_view);

std::vector<StreamItem> feed_all(Parser parse, SseBuffer buffer,
                                 const std::vector<std::string_view>& chunks) {
  std::vector<StreamItem> items;
  for (const auto chunk : chunks) {
    auto got = parse(buffer, chunk);
    items.insert(items.end(), std::make_move_iterator(got.begin()),
                 std::make_move_iterator(got.end()));
  }
  return items;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavro::fuzz::quiet_logging();
  kavro::fuzz::FuzzInput input(data, size);
  const std::uint8_t cut_seed = input.byte();
  const std::string_view stream = input.rest();

  // Chunk lengths from a small generator seeded by the first byte: 1 to 16 bytes each.
  std::vector<std::string_view> chunks;
  unsigned state = cut_seed | 1u;
  for (std::string_view rest = stream; !rest.empty();) {
    state = state * 1103515245u + 12345u;
    const std::size_t len = std::min<std::size_t>(rest.size(), 1 + (state >> 16) % 16);
    chunks.push_back(rest.substr(0, len));
    rest.remove_prefix(len);
  }

  for (const Parser parse : {&kavro::llm::parse_openai_sse, &kavro::llm::parse_anthropic_sse}) {
    const auto whole = feed_all(parse, SseBuffer(), {stream});
    const auto split = feed_all(parse, SseBuffer(), chunks);
    if (whole != split) std::abort();
    // A tight block limit exercises the dropping of oversized blocks.
    (void)feed_all(parse, SseBuffer(64), chunks);
  }
  return 0;
}
