// Where a conversation may be cut so that the newer part never begins with a tool result.
// Strict endpoints reject a tool result whose assistant tool call is not in the request, and
// a summary that swallowed the call would leave the same shape behind, so trimming, keep_last
// and compaction all choose their cut here.
#pragma once

#include <cstddef>

namespace kavro::session {

// `cut` is the index of the first element to keep; `lowest` the smallest index the cut may
// move back to. Moves the cut back while the element at it is a tool result, so the kept part
// starts at the assistant message that owns those results (or at `lowest`).
template <typename IsToolAt>
[[nodiscard]] std::size_t cut_before_tool_results(std::size_t cut, std::size_t lowest,
                                                  IsToolAt is_tool_at) {
  while (cut > lowest && is_tool_at(cut)) --cut;
  return cut;
}

}  // namespace kavro::session
