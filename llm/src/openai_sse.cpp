// Reading an OpenAI-style event stream: every "data: " line carries one chat-completion
// chunk, "[DONE]" marks the end. Each line stands on its own; a line that fails to parse
// becomes one error item and the stream goes on.
#include <optional>
#include <string>
#include <vector>

#include "json_reader.hpp"
#include "kavro/llm/logging.hpp"
#include "kavro/llm/sse.hpp"
#include "kavro/support/log.hpp"
#include "kavro/support/utf8.hpp"
#include "openai_log.hpp"
#include "service_error.hpp"

namespace kavro::llm {
namespace {

// The cap on payload bytes copied into the debug and warning lines of handle_payload.
constexpr std::size_t kPayloadLogLimit = 4000;

// Each streamed piece may carry only the name, only a slice of the arguments, or neither.
struct FunctionDelta {
  std::optional<std::string> name;
  std::optional<std::string> arguments;
};

// Holds both the nested "function" object and flat "name"/"arguments" keys. handle_payload prefers
// the nested value field by field. index stays 0 when the key is absent.
struct ToolCallEntry {
  std::uint32_t index = 0;
  std::optional<std::string> id;
  std::optional<FunctionDelta> function;
  std::optional<std::string> name;
  std::optional<std::string> arguments;
};

struct Delta {
  std::optional<std::string> content;
  std::optional<std::vector<ToolCallEntry>> tool_calls;
  std::optional<FunctionDelta> function_call;
};

struct Chunk {
  std::vector<Delta> deltas;  // one per choice, in array order
  std::optional<TokenUsage> usage;
  bool finished = false;  // some choice carried a finish_reason
};

// Marks a field as seen, failing when the key was given before.
void see(json::Reader& reader, unsigned& seen, unsigned bit, std::string_view name) {
  if (seen & bit) reader.duplicate_field(name);
  // Each reader function gives its keys distinct bits (1, 2, 4, …), so a repeated key is caught
  // within one object but not across objects.
  seen |= bit;
}

std::optional<FunctionDelta> read_function_delta(json::Reader& r) {
  // A null "function" or "function_call" counts as absent.
  if (r.take_null()) return std::nullopt;
  FunctionDelta f;
  unsigned seen = 0;
  r.read_object("struct StreamFunctionDelta", [&](std::string_view key) {
    if (key == "name") {
      see(r, seen, 1, key);
      f.name = r.read_optional_string();
    } else if (key == "arguments") {
      see(r, seen, 2, key);
      f.arguments = r.read_optional_string();
    } else {
      return false;
    }
    return true;
  });
  return f;
}

ToolCallEntry read_tool_call(json::Reader& r) {
  ToolCallEntry e;
  unsigned seen = 0;
  r.read_object("struct StreamToolCallDelta", [&](std::string_view key) {
    if (key == "index") {
      see(r, seen, 1, key);
      e.index = r.read_u32();
    } else if (key == "id") {
      see(r, seen, 2, key);
      e.id = r.read_optional_string();
    } else if (key == "function") {
      see(r, seen, 4, key);
      e.function = read_function_delta(r);
    } else if (key == "name") {
      see(r, seen, 8, key);
      e.name = r.read_optional_string();
    } else if (key == "arguments") {
      see(r, seen, 16, key);
      e.arguments = r.read_optional_string();
    } else {
      return false;
    }
    return true;
  });
  return e;
}

Delta read_delta(json::Reader& r) {
  Delta d;
  unsigned seen = 0;
  r.read_object("struct StreamDelta", [&](std::string_view key) {
    if (key == "content") {
      see(r, seen, 1, key);
      d.content = r.read_optional_string();
    } else if (key == "tool_calls") {
      see(r, seen, 2, key);
      // A null "tool_calls" is treated like a missing one; an empty array gives an empty, present
      // list.
      if (!r.take_null()) {
        d.tool_calls.emplace();
        r.read_array([&] { d.tool_calls->push_back(read_tool_call(r)); });
      }
    } else if (key == "function_call") {
      see(r, seen, 4, key);
      d.function_call = read_function_delta(r);
    } else {
      return false;
    }
    return true;
  });
  return d;
}

// `finished` is shared by every choice of the chunk, so one choice with a finish reason marks the
// whole chunk finished.
Delta read_choice(json::Reader& r, bool& finished) {
  std::optional<Delta> delta;
  unsigned seen = 0;
  r.read_object("struct StreamChoice", [&](std::string_view key) {
    if (key == "delta") {
      see(r, seen, 1, key);
      delta = read_delta(r);
    } else if (key == "finish_reason") {
      see(r, seen, 2, key);
      // Any non-null string counts as a finish reason, an empty one included; null leaves
      // `finished` alone.
      if (r.read_optional_string()) finished = true;
    } else {
      return false;
    }
    return true;
  });
  // A choice without "delta" is rejected, even when it carries a finish reason.
  if (!delta) r.missing_field("delta");
  return std::move(*delta);
}

// Null usage means none was sent. An object must give both counts or the chunk fails.
std::optional<TokenUsage> read_usage(json::Reader& r) {
  if (r.take_null()) return std::nullopt;
  std::optional<std::uint32_t> prompt;
  std::optional<std::uint32_t> completion;
  unsigned seen = 0;
  r.read_object("struct OpenAiUsage", [&](std::string_view key) {
    if (key == "prompt_tokens") {
      see(r, seen, 1, key);
      prompt = r.read_u32();
    } else if (key == "completion_tokens") {
      see(r, seen, 2, key);
      completion = r.read_u32();
    } else {
      return false;
    }
    return true;
  });
  if (!prompt) r.missing_field("prompt_tokens");
  if (!completion) r.missing_field("completion_tokens");
  return TokenUsage{*prompt, *completion};
}

// `service_error` receives the JSON text of an "error" member, also when the chunk then fails.
Chunk read_chunk(std::string_view payload, std::optional<std::string_view>& service_error) {
  json::Reader r(payload);
  Chunk chunk;
  bool have_choices = false;
  unsigned seen = 0;
  r.read_object("struct ChatCompletionChunk", [&](std::string_view key) {
    if (key == "choices") {
      see(r, seen, 1, key);
      r.read_array([&] { chunk.deltas.push_back(read_choice(r, chunk.finished)); });
      have_choices = true;
    } else if (key == "usage") {
      see(r, seen, 2, key);
      chunk.usage = read_usage(r);
    } else if (key == "error") {
      see(r, seen, 4, key);
      // This is stored before the "choices" check below, so the caller still has the error text
      // when a chunk with only "error" fails there. The view points into `payload`.
      service_error = r.read_raw_value();
    } else {
      return false;
    }
    return true;
  });
  if (!have_choices) r.missing_field("choices");
  // Checks the end of the payload once the top-level object has been read.
  r.finish();
  return chunk;
}

void handle_payload(std::string_view payload, SseBuffer& buffer, std::vector<StreamItem>& out) {
  // Compared after trimming, so "data: [DONE]" followed by CR still matches.
  if (payload == "[DONE]") {
    kOpenAiLog.debug("openai sse stream done");
    buffer.mark_answer_complete();
    out.emplace_back(Done{});
    return;
  }
  // A plain substring test keeps this debug line to chunks that mention tool calls.
  if (kOpenAiLog.enabled(spdlog::level::debug) &&
      (payload.find("tool_calls") != std::string_view::npos ||
       payload.find("function_call") != std::string_view::npos)) {
    kOpenAiLog.debug("openai sse tool chunk sse_data={}",
                     truncate_for_log(payload, kPayloadLogLimit));
  }
  Chunk chunk;
  std::optional<std::string_view> service_error;
  try {
    chunk = read_chunk(payload, service_error);
  } catch (json::JsonFault& fault) {
    kOpenAiLog.warn(
        "openai sse parse error error={} sse_data={}", fault.text,
        support::lazy_log_value([&] { return truncate_for_log(payload, kPayloadLogLimit); }));
    // A service that gives up mid-stream sends a chunk with "error" instead of "choices": the
    // fault alone would hide what the service said.
    std::optional<std::string> said;
    // For example, an error member {"type":"server_error","message":"overloaded"} appends ":
    // server_error: overloaded" to the fault text and is noted on the buffer.
    if (service_error) said = describe_service_error(*service_error);
    if (said) {
      fault.text += ": " + *said;
      buffer.note_service_error(std::move(*said));
    }
    // Only this line becomes an error item; later lines of the same block are still handled.
    out.emplace_back(std::unexpected(LlmError::stream_parse(std::move(fault.text))));
    return;
  }
  // An error member beside valid choices is noted without turning the chunk into an error.
  if (service_error) {
    if (auto said = describe_service_error(*service_error)) buffer.note_service_error(*said);
  }
  // Some compatible servers never send "[DONE]": a finish reason alone completes the answer.
  if (chunk.finished) buffer.mark_answer_complete();
  // A chunk's usage item comes before the items of its deltas.
  if (chunk.usage) out.emplace_back(Usage{*chunk.usage});
  for (Delta& delta : chunk.deltas) {
    // Empty content strings produce no TextDelta.
    if (delta.content && !delta.content->empty()) {
      out.emplace_back(TextDelta{std::move(*delta.content)});
    }
    if (delta.function_call) {
      FunctionDelta& f = *delta.function_call;
      kOpenAiLog.debug("openai parsed function_call delta index=0 name={} arguments={}",
                       support::optional_log_field(f.name),
                       support::optional_log_field(f.arguments));
      // The functions form has a single call per message, so each of its pieces goes to index 0
      // without an id.
      out.emplace_back(ToolCallDelta{0, std::nullopt, std::move(f.name), std::move(f.arguments)});
    }
    if (delta.tool_calls) {
      for (ToolCallEntry& e : *delta.tool_calls) {
        // For example, {"index":1,"function":{"arguments":"{"},"name":"x"} gives name "x" from the
        // flat key and arguments "{" from the nested object.
        std::optional<std::string> name =
            e.function && e.function->name ? std::move(e.function->name) : std::move(e.name);
        std::optional<std::string> arguments = e.function && e.function->arguments
                                                   ? std::move(e.function->arguments)
                                                   : std::move(e.arguments);
        kOpenAiLog.debug("openai parsed tool_call delta index={} id={} name={} arguments={}",
                         e.index, support::optional_log_field(e.id),
                         support::optional_log_field(name), support::optional_log_field(arguments));
        out.emplace_back(
            ToolCallDelta{e.index, std::move(e.id), std::move(name), std::move(arguments)});
      }
    }
  }
}

}  // namespace

std::vector<StreamItem> parse_openai_sse(SseBuffer& buffer, std::string_view chunk) {
  std::vector<StreamItem> out;
  // The callback runs once for each complete block and appends its items to `out` in stream order.
  const bool dropped = buffer.feed(chunk, [&](std::string_view block) {
    while (!block.empty()) {
      const std::size_t lf = block.find('\n');
      std::string_view line = block.substr(0, lf);
      // A final line with no LF is still handled.
      block = lf == std::string_view::npos ? std::string_view{} : block.substr(lf + 1);
      line = support::trim(line);
      // Other lines ("event:", comments, or "data:" without the space) are skipped.
      if (!line.starts_with("data: ")) continue;
      handle_payload(line.substr(6), buffer, out);
    }
  });
  // The oversize error comes after the items parsed from this piece and is reported once for each
  // block dropped.
  if (dropped) out.emplace_back(std::unexpected(oversized_block_error(buffer)));
  return out;
}

}  // namespace kavro::llm
