// Reading an Anthropic-style event stream: each block names its event on an "event: " line
// and carries one JSON object on a "data: " line; what a block yields depends on the event
// name alone.
#include <optional>
#include <string>
#include <vector>

#include "json_reader.hpp"
#include "kavro/llm/sse.hpp"
#include "kavro/support/utf8.hpp"
#include "service_error.hpp"

namespace kavro::llm {
namespace {

// text holds a piece of visible answer; partial_json holds a fragment of a tool call's arguments
// text.
struct Delta {
  std::optional<std::string> text;
  std::optional<std::string> partial_json;
};

struct ContentBlock {
  std::optional<std::string> type;
  std::optional<std::string> id;
  std::optional<std::string> name;
};

// Every field is optional because each event type carries a different subset of them.
struct Wrapper {
  std::optional<Delta> delta;
  std::optional<ContentBlock> content_block;
  std::optional<std::uint32_t> index;
  std::optional<TokenUsage> usage;
  std::optional<std::string_view> error;  // JSON text of an "error" event's report
};

// Each known key of an object has its own bit in `seen`, so a second occurrence of that key is
// reported to the reader as a duplicate.
void see(json::Reader& reader, unsigned& seen, unsigned bit, std::string_view name) {
  if (seen & bit) reader.duplicate_field(name);
  seen |= bit;
}

// Keys a record does not use are skipped, but any key given twice in one of these objects
// makes the payload fail, not only the keys that are read. Real streams carry few such keys,
// so a short list is enough.
class OtherKeys {
 public:
  // A linear scan over earlier unknown keys; cost grows with the square of their count.
  void see(json::Reader& reader, std::string_view key) {
    for (const std::string& seen : keys_) {
      if (seen == key) reader.duplicate_field(key);
    }
    keys_.emplace_back(key);
  }

 private:
  std::vector<std::string> keys_;
};

std::optional<Delta> read_delta(json::Reader& r) {
  // A null value counts as absent rather than as an empty Delta.
  if (r.take_null()) return std::nullopt;
  Delta d;
  unsigned seen = 0;
  OtherKeys other;
  r.read_object("struct Delta", [&](std::string_view key) {
    if (key == "type") {
      see(r, seen, 1, key);
      (void)r.read_optional_string();
    } else if (key == "text") {
      see(r, seen, 2, key);
      d.text = r.read_optional_string();
    } else if (key == "partial_json") {
      see(r, seen, 4, key);
      d.partial_json = r.read_optional_string();
    } else {
      other.see(r, key);
      // Returning false leaves the unread value for read_object to skip.
      return false;
    }
    return true;
  });
  return d;
}

std::optional<ContentBlock> read_content_block(json::Reader& r) {
  if (r.take_null()) return std::nullopt;
  ContentBlock b;
  unsigned seen = 0;
  OtherKeys other;
  r.read_object("struct ContentBlock", [&](std::string_view key) {
    if (key == "type") {
      see(r, seen, 1, key);
      b.type = r.read_optional_string();
    } else if (key == "id") {
      see(r, seen, 2, key);
      b.id = r.read_optional_string();
    } else if (key == "name") {
      see(r, seen, 4, key);
      b.name = r.read_optional_string();
    } else {
      other.see(r, key);
      return false;
    }
    return true;
  });
  return b;
}

std::optional<TokenUsage> read_usage(json::Reader& r) {
  if (r.take_null()) return std::nullopt;
  TokenUsage usage;
  unsigned seen = 0;
  OtherKeys other;
  r.read_object("struct AnthropicUsage", [&](std::string_view key) {
    if (key == "input_tokens") {
      see(r, seen, 1, key);
      // A null count is taken as 0.
      usage.input_tokens = r.read_optional_u32().value_or(0);
    } else if (key == "output_tokens") {
      see(r, seen, 2, key);
      usage.output_tokens = r.read_optional_u32().value_or(0);
    } else {
      other.see(r, key);
      return false;
    }
    return true;
  });
  return usage;
}

// The payload must be one object with a "type" key, but its value is only checked and dropped:
// what a block yields is chosen by the event line instead. finish() runs last, after the
// missing-type check.
Wrapper read_wrapper(std::string_view data) {
  json::Reader r(data);
  Wrapper w;
  bool have_type = false;
  unsigned seen = 0;
  OtherKeys other;
  r.read_object("struct StreamWrapper", [&](std::string_view key) {
    if (key == "type") {
      see(r, seen, 1, key);
      (void)r.read_string();
      have_type = true;
    } else if (key == "delta") {
      see(r, seen, 2, key);
      w.delta = read_delta(r);
    } else if (key == "content_block") {
      see(r, seen, 4, key);
      w.content_block = read_content_block(r);
    } else if (key == "index") {
      see(r, seen, 8, key);
      w.index = r.read_optional_u32();
    } else if (key == "usage") {
      see(r, seen, 16, key);
      w.usage = read_usage(r);
    } else if (key == "error") {
      see(r, seen, 32, key);
      // A view into `data`, so it is only valid while the block it came from is.
      w.error = r.read_raw_value();
    } else {
      other.see(r, key);
      return false;
    }
    return true;
  });
  if (!have_type) r.missing_field("type");
  r.finish();
  return w;
}

// Lines are split on LF with a trailing CR removed. A later "event: " or "data: " line replaces an
// earlier one, so only the last data line of a block is parsed. Lines without the exact prefix,
// space included, are ignored.
void handle_block(std::string_view block, SseBuffer& buffer, std::vector<StreamItem>& out) {
  std::string_view event;
  std::string_view data;
  while (!block.empty()) {
    const std::size_t lf = block.find('\n');
    std::string_view line = block.substr(0, lf);
    if (lf == std::string_view::npos) {
      block = {};
    } else {
      block = block.substr(lf + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    if (line.starts_with("event: ")) {
      event = support::trim(line.substr(7));
    } else if (line.starts_with("data: ")) {
      data = line.substr(6);
    }
  }
  // A block without a data line, or with empty data, yields nothing and is not an error.
  if (data.empty()) return;
  Wrapper w;
  try {
    w = read_wrapper(data);
  } catch (json::JsonFault& fault) {
    // A malformed payload yields one StreamParse error item and nothing else for that block; later
    // blocks are still parsed.
    out.emplace_back(std::unexpected(LlmError::stream_parse(std::move(fault.text))));
    return;
  }
  // A stream that sends both message_delta and message_stop yields two Done items.
  if (event == "message_stop") {
    buffer.mark_answer_complete();
    out.emplace_back(Done{});
  } else if (event == "message_delta") {
    buffer.mark_answer_complete();
    if (w.usage) out.emplace_back(Usage{*w.usage});
    out.emplace_back(Done{});
  } else if (event == "content_block_start") {
    // Only tool_use blocks that carry an index open a tool call, with its id and name and no
    // arguments yet; text blocks yield nothing here.
    if (w.content_block && w.index && w.content_block->type == "tool_use") {
      out.emplace_back(ToolCallDelta{*w.index, std::move(w.content_block->id),
                                     std::move(w.content_block->name), std::nullopt});
    }
  } else if (event == "content_block_delta") {
    if (!w.delta) return;
    // Empty text deltas are skipped.
    if (w.delta->text && !w.delta->text->empty()) {
      out.emplace_back(TextDelta{std::move(*w.delta->text)});
    }
    // An argument fragment without an index is dropped; an empty fragment with an index is still
    // emitted.
    if (w.delta->partial_json && w.index) {
      out.emplace_back(
          ToolCallDelta{*w.index, std::nullopt, std::nullopt, std::move(w.delta->partial_json)});
    }
  } else if (event == "error") {
    // The service gives up ("overloaded_error") and closes the body; the stream goes on as
    // before, but the error that ends the answer now names the cause.
    if (w.error) {
      // When describe_service_error gives nothing, no error is noted; a later error event replaces
      // an earlier note.
      if (auto said = describe_service_error(*w.error)) buffer.note_service_error(*said);
    }
  }
}

}  // namespace

std::vector<StreamItem> parse_anthropic_sse(SseBuffer& buffer, std::string_view chunk) {
  std::vector<StreamItem> out;
  const bool dropped =
      buffer.feed(chunk, [&](std::string_view block) { handle_block(block, buffer, out); });
  // The oversize error comes after the items of every block this chunk completed.
  if (dropped) out.emplace_back(std::unexpected(oversized_block_error(buffer)));
  return out;
}

}  // namespace kavro::llm
