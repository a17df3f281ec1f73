// Throughput of the two event-stream parsers over a large recorded-style answer, fed in
// network-sized pieces. The parser should never be what limits a streamed answer.
#include <benchmark/benchmark.h>

#include <string>

#include "kavro/llm/sse.hpp"

namespace {

using kavro::llm::SseBuffer;

// A long answer of short text fragments with a tool call now and then, as services send it.
std::string openai_stream(std::size_t target_bytes) {
  std::string out;
  std::size_t i = 0;
  while (out.size() < target_bytes) {
    // Every 50th chunk (i = 49, 99, …) is a tool-call argument fragment and the other 49 are text
    // deltas, so about 2% of the events are tool calls.
    if (i % 50 == 49) {
      out +=
          "data: {\"id\":\"chatcmpl-9xYz\",\"object\":\"chat.completion.chunk\",\"created\":"
          "1718000000,\"model\":\"gpt-4o-2024-08-06\",\"choices\":[{\"index\":0,\"delta\":"
          "{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"{\\\"path\\\": \\\"src/"
          "main.cpp\\\"}\"}}]},\"logprobs\":null,\"finish_reason\":null}]}\n\n";
    } else {
      out +=
          "data: {\"id\":\"chatcmpl-9xYz\",\"object\":\"chat.completion.chunk\",\"created\":"
          "1718000000,\"model\":\"gpt-4o-2024-08-06\",\"system_fingerprint\":\"fp_abc\","
          "\"choices\":[{\"index\":0,\"delta\":{\"content\":\" the quick brown fox "
          "\\u00e9\\n\"},\"logprobs\":null,\"finish_reason\":null}]}\n\n";
    }
    ++i;
  }
  // The size check runs before each append, so the body overshoots `target_bytes` by less than one
  // chunk before the terminator is added.
  out += "data: [DONE]\n\n";
  return out;
}

// Builds the same mix in the other service's framing, where each block carries an `event:` line
// before its `data:` line.
std::string anthropic_stream(std::size_t target_bytes) {
  std::string out;
  std::size_t i = 0;
  while (out.size() < target_bytes) {
    if (i % 50 == 49) {
      out +=
          "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":1,"
          "\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{\\\"path\\\": \\\"src/"
          "main.cpp\\\"}\"}}\n\n";
    } else {
      out +=
          "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
          "\"delta\":{\"type\":\"text_delta\",\"text\":\" the quick brown fox \\u00e9\\n\"}}"
          "\n\n";
    }
    ++i;
  }
  out += "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  return out;
}

template <typename Parse>
void run(benchmark::State& state, const std::string& stream, Parse parse) {
  const std::size_t piece = static_cast<std::size_t>(state.range(0));
  std::size_t items = 0;
  for (auto _ : state) {
    // A fresh buffer each pass, so no partial block carries over from the previous pass.
    SseBuffer buffer;
    // `substr` returns a shorter last piece when fewer than `piece` bytes remain. For an 8 MiB
    // stream, 16384-byte pieces take about 512 calls per pass and 61-byte pieces about 137,519.
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      auto out = parse(buffer, std::string_view(stream).substr(at, piece));
      // The item count sums every pass. The kIsRate counter below divides it by elapsed time,
      // giving parsed items per second.
      items += out.size();
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
  state.counters["items"] =
      benchmark::Counter(static_cast<double>(items), benchmark::Counter::kIsRate);
}

void BM_OpenAiSse(benchmark::State& state) {
  // Built once per process (8 << 20 = 8,388,608 bytes), so generating the stream stays outside
  // every timed pass.
  static const std::string stream = openai_stream(8 << 20);
  run(state, stream, kavro::llm::parse_openai_sse);
}

void BM_AnthropicSse(benchmark::State& state) {
  static const std::string stream = anthropic_stream(8 << 20);
  run(state, stream, kavro::llm::parse_anthropic_sse);
}

// 16 KiB is curl's usual read size; 61 bytes splits nearly every block.
BENCHMARK(BM_OpenAiSse)->Arg(16384)->Arg(61)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnthropicSse)->Arg(16384)->Arg(61)->Unit(benchmark::kMillisecond);

}  // namespace
