// Both stream parsers against recorded-style streams: the event sequence they yield, that the
// sequence never depends on where the network split the bytes, and the malformed inputs that
// must become error items instead of crashes.
#include "kavro/llm/sse.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>

#include <string>
#include <vector>

#include "kavro/llm/logging.hpp"
#include "kavro/support/log.hpp"

namespace kavro::llm {
namespace {

// Parse errors are logged as warnings; keep the test output readable.
const bool kQuiet = (support::configure_logging(*support::LogFilter::parse("off"),
                                                std::make_shared<spdlog::sinks::null_sink_mt>()),
                     true);

// Present values are wrapped in single quotes and absent ones print as "-", so an empty string
// ('') stays distinguishable from a missing field. For example, an id of "call_a" prints 'call_a',
// and a null id prints -.
std::string opt(const std::optional<std::string>& v) { return v ? "'" + *v + "'" : "-"; }

// One line per item, so a table can say what a stream must yield.
std::string describe(const StreamItem& item) {
  // A falsy StreamItem holds an error. Every error collapses to the same word here, so the tables
  // check only where errors occur, not their text; the error-text tests look at the text
  // separately.
  if (!item) return "parse-error";
  // Each event alternative maps to one line. The final else branch catches every alternative not
  // named above and prints "done".
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, TextDelta>) {
          return "text " + e.text;
        } else if constexpr (std::is_same_v<T, ToolCallDelta>) {
          // Prints the index, id, name and argument fragment in that order. For example, "tool 0
          // 'call_a' 'read' ''" is a first fragment whose arguments are present but empty.
          return "tool " + std::to_string(e.index) + " " + opt(e.id) + " " + opt(e.name) + " " +
                 opt(e.arguments);
        } else if constexpr (std::is_same_v<T, Usage>) {
          // Prints input/output tokens. For OpenAI, prompt_tokens 10 and completion_tokens 5
          // appear as "usage 10/5".
          return "usage " + std::to_string(e.usage.input_tokens) + "/" +
                 std::to_string(e.usage.output_tokens);
        } else {
          return "done";
        }
      },
      *item);
}

using Parser = std::vector<StreamItem> (*)(SseBuffer&, std::string_view);

// A single SseBuffer lives across all pieces, so a block split between pieces is carried over and
// finished by a later piece. The resulting items are concatenated in arrival order.
std::vector<StreamItem> feed_pieces(Parser parse, const std::vector<std::string_view>& pieces) {
  SseBuffer buffer;
  std::vector<StreamItem> all;
  for (std::string_view piece : pieces) {
    for (auto& item : parse(buffer, piece)) all.push_back(std::move(item));
  }
  return all;
}

// Turns a sequence of items into their one-line descriptions, so whole streams can be compared
// against the expected tables.
std::vector<std::string> describe_all(const std::vector<StreamItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(describe(item));
  return out;
}

// A single table row. The name labels failures through SCOPED_TRACE, the stream is the raw body
// bytes, and expected lists the describe() lines in order.
struct Case {
  const char* name;
  std::string stream;
  std::vector<std::string> expected;
};

// Items must not depend on where the stream is cut: every single cut, and byte by byte.
void expect_split_invariant(Parser parse, const std::string& stream) {
  // The stream fed as a single piece is the reference. Later feeds compare the StreamItems
  // themselves against it, not their descriptions.
  const std::vector<StreamItem> whole = feed_pieces(parse, {stream});
  // Cuts run from 0 through size inclusive, so an empty first piece and an empty last piece are
  // both tried.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    const std::string_view s(stream);
    // ASSERT stops at the first cut that differs, so one fault does not report once per byte.
    ASSERT_EQ(feed_pieces(parse, {s.substr(0, cut), s.substr(cut)}), whole) << "cut at " << cut;
  }
  SseBuffer buffer;
  std::vector<StreamItem> bytewise;
  // The byte-by-byte feed uses a fresh buffer. Each one-byte view points at the loop variable,
  // which stays valid for the duration of the call.
  for (char c : stream) {
    for (auto& item : parse(buffer, std::string_view(&c, 1))) bytewise.push_back(std::move(item));
  }
  EXPECT_EQ(bytewise, whole);
}

// OpenAI-style bodies, built once as a function-local static and shared by the event test and the
// split test.
const std::vector<Case>& openai_cases() {
  // Chunks with only finish_reason, or with an empty delta, yield nothing. An absent tool index is
  // reported as 0, and function_call maps to index 0. Each data line stands alone: "data:" without
  // a space is accepted, and parsing continues after [DONE]. "data:  [DONE]" with two spaces is a
  // parse error. Duplicate or unknown keys inside unread members still leave "text ok". A body
  // without data lines yields nothing, and a block without its blank line is never parsed. Invalid
  // UTF-8 is replaced per bad sequence: \xE0\x80 gives two U+FFFD, and \xED\xA0\x80 gives three.
  static const std::vector<Case> cases = {
      {"text_usage_done",
       "data: {\"id\":\"c1\",\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\","
       "\"content\":\"Hel\"},\"finish_reason\":null}]}\n\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"lo ☃\"}}]}\n\n"
       "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
       "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":5,"
       "\"total_tokens\":15}}\n\n"
       "data: [DONE]\n\n",
       {"text Hel", "text lo ☃", "usage 10/5", "done"}},
      {"tool_calls_by_index",
       "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"call_a\","
       "\"type\":\"function\",\"function\":{\"name\":\"read\",\"arguments\":\"\"}}]}}]}\n\n"
       "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":"
       "{\"arguments\":\"{\\\"path\\\":\"}}]}}]}\n\n"
       "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1,\"id\":\"call_b\","
       "\"name\":\"grep\",\"arguments\":\"{}\"}]}}]}\n\n"
       "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"function\":{\"arguments\":\"\\\"a\\\"}"
       "\"}}]}}]}\n\n",
       {"tool 0 'call_a' 'read' ''", "tool 0 - - '{\"path\":'", "tool 1 'call_b' 'grep' '{}'",
        "tool 0 - - '\"a\"}'"}},
      {"function_call_form",
       "data: {\"choices\":[{\"delta\":{\"function_call\":{\"name\":\"shell\"}}}]}\n\n"
       "data: {\"choices\":[{\"delta\":{\"function_call\":{\"arguments\":\"{}\"}}}]}\n\n",
       {"tool 0 - 'shell' -", "tool 0 - - '{}'"}},
      {"text_before_tools_in_one_choice_and_empty_text_skipped",
       "data: {\"choices\":[{\"delta\":{\"content\":\"\"}},{\"delta\":{\"content\":\"x\","
       "\"tool_calls\":[{\"index\":2,\"id\":null,\"function\":null}]}}]}\n\n",
       {"text x", "tool 2 - - -"}},
      {"done_is_a_marker_and_lines_stand_alone",
       ": keep-alive\nevent: message\nid: 4\nretry: 10\ndata:{\"choices\":[]}\n"
       "data: [DONE]\ndata: {\"choices\":[{\"delta\":{\"content\":\"after\"}}]}\n\n"
       "data:  [DONE]\n\n",
       {"done", "text after", "parse-error"}},
      {"malformed_payloads_do_not_stop_the_stream",
       "data: {\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":5}}\n\n"
       "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":null}]}}]}\n\n"
       "data: {\"choices\":[],\"choices\":[]}\n\n"
       "data: {\"choices\":[]} x\n\n"
       "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1.5}]}}]}\n\n"
       "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":4294967296}]}}]}\n\n"
       "data: {\"choices\":[{\"delta\":{\"content\":7}}]}\n\n"
       "data: {\"choices\":[{}]}\n\n"
       "data: [1,2\n\n"
       "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":1}}\n\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"ok\"}}],\"x\":{\"y\":[1,{\"z\":null}],"
       "\"y\":2}}\n\n",
       {"parse-error", "parse-error", "parse-error", "parse-error", "parse-error", "parse-error",
        "parse-error", "parse-error", "parse-error", "parse-error", "text ok"}},
      {"plain_json_document_yields_nothing", "{\"error\":{\"message\":\"nope\"}}\n", {}},
      {"unfinished_last_block_is_not_parsed",
       "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n",
       {"text a"}},
      {"invalid_utf8_becomes_replacement_characters",
       // A lone continuation byte, a character cut short by ASCII, a lead byte whose next
       // byte is out of its range, an encoded surrogate, one cut short by the string's end.
       "data: {\"choices\":[{\"delta\":{\"content\":\"a\x80z\xE2\x82q\xE0\x80w\xED\xA0\x80v"
       "\xF0\x9F\"}}]}\n\n",
       {"text a\uFFFDz\uFFFDq\uFFFD\uFFFDw\uFFFD\uFFFD\uFFFDv\uFFFD"}},
      {"deep_nesting_is_an_error_not_a_crash",
       "data: {\"choices\":[],\"x\":" + std::string(200, '[') + "}\n\n",
       {"parse-error"}},
      {"crlf_framing",
       "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\r\n\r\n"
       "data: [DONE]\r\n\r\n",
       {"text a", "done"}},
  };
  // The reference stays valid for the whole run because the vector is a function-local static.
  return cases;
}

// Anthropic-style bodies. The event line chooses how the data line is read.
const std::vector<Case>& anthropic_cases() {
  // In full_answer, message_start, text block starts, ping and content_block_stop yield nothing. A
  // tool_use start yields the id and name with no arguments, and an empty partial_json is kept as
  // ''. Usage shows only the output tokens of message_delta, hence 0/15. message_delta and
  // message_stop each yield a done, giving two. The block with two data lines yields only "text
  // two", so the last data line is the one used. An error event yields no item. In
  // malformed_payloads, a duplicate key fails even where the key is never read, and the stream
  // still reaches the final done.
  static const std::vector<Case> cases = {
      {"full_answer",
       "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"m\","
       "\"usage\":{\"input_tokens\":25,\"output_tokens\":1}}}\n\n"
       "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
       "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"
       "event: ping\ndata: {\"type\": \"ping\"}\n\n"
       "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
       "\"delta\":{\"type\":\"text_delta\",\"text\":\"Hi ☃\"}}\n\n"
       "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":1,"
       "\"content_block\":{\"type\":\"tool_use\",\"id\":\"toolu_1\",\"name\":\"read\","
       "\"input\":{}}}\n\n"
       "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":1,"
       "\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"\"}}\n\n"
       "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":1,"
       "\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{\\\"path\\\":1}\"}}\n\n"
       "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":1}\n\n"
       "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":"
       "\"tool_use\"},\"usage\":{\"output_tokens\":15}}\n\n"
       "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n",
       {"text Hi ☃", "tool 1 'toolu_1' 'read' -", "tool 1 - - ''", "tool 1 - - '{\"path\":1}'",
        "usage 0/15", "done", "done"}},
      {"block_rules",
       // no event line; no data line; "event:" without blank; two data lines; padded name;
       // wrong case; message_delta without usage; text without index.
       "data: {\"type\":\"message_stop\"}\n\n"
       "event: message_stop\n\n"
       "event:message_stop\ndata: {\"type\":\"message_stop\"}\n\n"
       "event: content_block_delta\ndata: {\"type\":\"x\",\"delta\":{\"text\":\"one\"}}\n"
       "data: {\"type\":\"x\",\"delta\":{\"text\":\"two\"}}\n\n"
       "event:   message_stop  \ndata: {\"type\":\"message_stop\"}\n\n"
       "event: Message_Stop\ndata: {\"type\":\"message_stop\"}\n\n"
       "event: message_delta\ndata: {\"type\":\"message_delta\",\"usage\":null}\n\n"
       "event: content_block_delta\ndata: {\"type\":\"d\",\"delta\":{\"text\":\"\","
       "\"partial_json\":\"{}\"}}\n\n"
       "event: content_block_start\ndata: {\"type\":\"s\",\"index\":2,\"content_block\":"
       "{\"type\":\"text\",\"id\":\"x\"}}\n\n"
       "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\"}}\n\n",
       {"text two", "done", "done"}},
      {"malformed_payloads",
       "event: message_stop\ndata: {}\n\n"
       "event: message_stop\ndata: {\"type\":null}\n\n"
       "event: message_stop\ndata: {\"type\":\"a\",\"type\":\"b\"}\n\n"
       // A key the records do not read counts too, at any of the four levels.
       "event: message_stop\ndata: {\"type\":\"a\",\"x\":1,\"x\":2}\n\n"
       "event: message_delta\ndata: {\"type\":\"a\",\"usage\":{\"x\":1,\"x\":1}}\n\n"
       "event: content_block_delta\ndata: {\"type\":\"a\",\"index\":0,\"delta\":{\"text\":\"t\","
       "\"x\":[],\"x\":[]}}\n\n"
       "event: content_block_start\ndata: {\"type\":\"a\",\"index\":0,\"content_block\":"
       "{\"type\":\"tool_use\",\"input\":{},\"input\":{}}}\n\n"
       "event: content_block_delta\ndata: {\"type\":\"a\",\"delta\":\"text\"}\n\n"
       "event: message_delta\ndata: {\"type\":\"a\",\"usage\":{\"output_tokens\":-1}}\n\n"
       "event: message_stop\ndata: {\"type\":\"a\"}{}\n\n"
       "event: message_stop\ndata: not json\n\n"
       "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n",
       {"parse-error", "parse-error", "parse-error", "parse-error", "parse-error", "parse-error",
        "parse-error", "parse-error", "parse-error", "parse-error", "parse-error", "done"}},
      {"crlf_framing",
       "event: content_block_delta\r\ndata: {\"type\":\"d\",\"index\":0,\"delta\":{\"text\":"
       "\"a\"}}\r\n\r\nevent: message_stop\r\ndata: {\"type\":\"message_stop\"}\r\n\r\n",
       {"text a", "done"}},
  };
  return cases;
}

// Each OpenAI body is fed as a single piece and compared line by line against its expected table.
TEST(OpenAiSseTest, YieldsTheEventsOfEachStream) {
  for (const Case& c : openai_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe_all(feed_pieces(parse_openai_sse, {c.stream})), c.expected);
  }
}

// The same check for the Anthropic table, fed through the Anthropic parser.
TEST(AnthropicSseTest, YieldsTheEventsOfEachStream) {
  for (const Case& c : anthropic_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe_all(feed_pieces(parse_anthropic_sse, {c.stream})), c.expected);
  }
}

// Both tables are reused to prove that every two-piece split and the byte-by-byte feed give the
// same items as the whole body.
TEST(SseSplitTest, ItemsDoNotDependOnWhereTheNetworkCutTheStream) {
  for (const Case& c : openai_cases()) {
    SCOPED_TRACE(c.name);
    expect_split_invariant(parse_openai_sse, c.stream);
  }
  for (const Case& c : anthropic_cases()) {
    SCOPED_TRACE(c.name);
    expect_split_invariant(parse_anthropic_sse, c.stream);
  }
}

// Shows that an item appears only once the block's blank line arrives, and what the buffer keeps
// meanwhile.
TEST(SseSplitTest, ItemsComeWhenTheBlankLineArrives) {
  SseBuffer buffer;
  // A partial event line yields nothing yet.
  EXPECT_TRUE(parse_anthropic_sse(buffer, "event: message_st").empty());
  // The block now has its event and data lines, but without the blank line it is still held back.
  EXPECT_TRUE(parse_anthropic_sse(buffer, "op\ndata: {\"type\":\"message_stop\"}\n").empty());
  // The leading "\n" completes the block, so message_stop yields done. The bytes after it begin
  // the next block.
  EXPECT_EQ(describe_all(parse_anthropic_sse(buffer, "\nevent: mess")),
            std::vector<std::string>{"done"});
  // pending() holds exactly the unconsumed bytes of the unfinished next block.
  EXPECT_EQ(buffer.pending(), "event: mess");
}

// Only the service's own end marks make an answer complete; the stream reports a body that
// ends without one as cut off.
TEST(SseAnswerEndTest, OnlyTheServicesEndMarksCompleteTheAnswer) {
  // An OpenAI text chunk that carries no end mark.
  const std::string text = "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n";
  const std::string claude_text =
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
      "\"delta\":{\"text\":\"a\"}}\n\n";
  // Marks that count are [DONE] once its block is closed, a non-null finish_reason in any choice,
  // and an Anthropic message_delta or message_stop that parses. Usage alone, a null finish_reason,
  // or an end mark inside a chunk that fails to parse leaves the answer incomplete.
  const struct {
    const char* name;
    Parser parse;
    std::string stream;
    bool complete;
  } cases[] = {
      {"text only", parse_openai_sse, text, false},
      {"[DONE]", parse_openai_sse, text + "data: [DONE]\n\n", true},
      {"[DONE] still waiting for its blank line", parse_openai_sse, text + "data: [DONE]\n", false},
      {"finish_reason", parse_openai_sse,
       text + "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n", true},
      {"finish_reason of a second choice, with text", parse_openai_sse,
       "data: {\"choices\":[{\"delta\":{}},{\"delta\":{\"content\":\"a\"},"
       "\"finish_reason\":\"length\"}]}\n\n",
       true},
      {"finish_reason null", parse_openai_sse,
       text + "data: {\"choices\":[{\"delta\":{},\"finish_reason\":null}]}\n\n", false},
      {"finish_reason in a chunk that does not parse", parse_openai_sse,
       "data: {\"choices\":[{\"finish_reason\":\"stop\"}]}\n\n", false},
      {"usage only", parse_openai_sse,
       "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":1}}\n\n", false},
      {"anthropic text only", parse_anthropic_sse, claude_text, false},
      {"anthropic message_delta", parse_anthropic_sse,
       claude_text + "event: message_delta\ndata: {\"type\":\"message_delta\"}\n\n", true},
      {"anthropic message_stop", parse_anthropic_sse,
       claude_text + "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n", true},
      {"anthropic message_stop that does not parse", parse_anthropic_sse,
       claude_text + "event: message_stop\ndata: {}\n\n", false},
  };
  // Each case runs twice, whole and byte by byte, each with its own buffer, because the completion
  // flag lives in the buffer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SseBuffer whole;
    (void)c.parse(whole, c.stream);
    EXPECT_EQ(whole.answer_complete(), c.complete);
    SseBuffer bytewise;
    for (const char ch : c.stream) (void)c.parse(bytewise, std::string_view(&ch, 1));
    // Feeding byte by byte must reach the same flag as the whole-body feed.
    EXPECT_EQ(bytewise.answer_complete(), c.complete);
  }
}

// A service that gives up inside a successful stream says why; that text must reach the error
// that ends the answer, wherever the network cut the stream.
TEST(SseServiceErrorTest, TheServicesOwnErrorIsKept) {
  // An ordinary text chunk, placed before the error chunk in one case.
  const std::string openai_text = "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n";
  // This chunk has no choices member, so it fails to parse. Its error item then carries the
  // service's type and message.
  const std::string openai_error =
      "data: {\"error\":{\"message\":\"The server had an error\",\"type\":\"server_error\","
      "\"param\":null,\"code\":null}}\n\n";
  // An Anthropic text delta, placed before the error event in one case.
  const std::string claude_text =
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
      "\"delta\":{\"type\":\"text_delta\",\"text\":\"a\"}}\n\n";
  // An error event yields no item but records "type: message" in the buffer.
  const std::string claude_error =
      "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\","
      "\"message\":\"Overloaded\"}}\n\n";
  const struct {
    const char* name;
    Parser parse;
    std::string stream;
    // Unlike describe(), this keeps the error text, showing how the service message is appended
    // after ": ".
    std::vector<std::string> items;  // errors shown with their text
    // What service_error() must hold afterwards. An object becomes "type: message", a plain string
    // is kept as is, a message with no type stays "m", a null error records nothing, and a
    // repeated error keeps the first value.
    std::optional<std::string> service_error;
  } cases[] = {
      {"openai error chunk first",
       parse_openai_sse,
       openai_error,
       {"error missing field `choices` at line 1 column 94: server_error: The server had an "
        "error"},
       "server_error: The server had an error"},
      {"openai error chunk after text",
       parse_openai_sse,
       openai_text + openai_error,
       {"text a",
        "error missing field `choices` at line 1 column 94: server_error: The server had an "
        "error"},
       "server_error: The server had an error"},
      {"openai error as a plain text",
       parse_openai_sse,
       "data: {\"error\":\"rate limited\"}\n\n",
       {"error missing field `choices` at line 1 column 24: rate limited"},
       "rate limited"},
      {"openai error with a message only, beside choices",
       parse_openai_sse,
       "data: {\"choices\":[],\"error\":{\"message\":\"m\"}}\n\n",
       {},
       "m"},
      {"openai error null",
       parse_openai_sse,
       "data: {\"error\":null}\n\n",
       {"error missing field `choices` at line 1 column 14"},
       std::nullopt},
      {"openai error object given twice",
       parse_openai_sse,
       "data: {\"error\":\"a\",\"error\":\"b\"}\n\n",
       {"error duplicate field `error` at line 1 column 21: a"},
       "a"},
      {"anthropic error event first",
       parse_anthropic_sse,
       claude_error,
       {},
       "overloaded_error: Overloaded"},
      {"anthropic error event after text",
       parse_anthropic_sse,
       claude_text + claude_error,
       {"text a"},
       "overloaded_error: Overloaded"},
      {"anthropic error member outside an error event",
       parse_anthropic_sse,
       "event: ping\ndata: {\"type\":\"ping\",\"error\":{\"type\":\"x\"}}\n\n",
       {},
       std::nullopt},
  };
  // Errors are rendered with their full text, so the appended service message is checked.
  const auto shown = [](const std::vector<StreamItem>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) {
      // The "error " prefix marks items that failed, followed by their full text.
      out.push_back(item ? describe(item) : "error " + item.error().text());
    }
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each cut uses a fresh buffer, so service_error() is checked for every split point.
    for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
      SseBuffer buffer;
      auto items = c.parse(buffer, std::string_view(c.stream).substr(0, cut));
      for (auto& item : c.parse(buffer, std::string_view(c.stream).substr(cut))) {
        items.push_back(std::move(item));
      }
      ASSERT_EQ(shown(items), c.items) << "cut at " << cut;
      ASSERT_EQ(buffer.service_error(), c.service_error) << "cut at " << cut;
      // A service error never counts as a complete answer.
      EXPECT_FALSE(buffer.answer_complete());
    }
    SseBuffer bytewise;
    std::vector<StreamItem> items;
    for (const char ch : c.stream) {
      for (auto& item : c.parse(bytewise, std::string_view(&ch, 1))) {
        items.push_back(std::move(item));
      }
    }
    // The byte-by-byte feed must give the same items as every two-piece split.
    EXPECT_EQ(shown(items), c.items);
    // It must also record the same service_error.
    EXPECT_EQ(bytewise.service_error(), c.service_error);
  }
}

// Checks that a block over the buffer limit is dropped with one error and that parsing recovers.
TEST(SseBufferTest, OversizedBlockIsDroppedAndTheStreamRecovers) {
  // The buffer limit is 64 bytes.
  SseBuffer buffer(64);
  std::vector<StreamItem> items;
  // The block is 106 bytes with no blank line, fed in seven-byte pieces, so it passes the limit
  // partway through.
  const std::string big = "data: " + std::string(100, 'x');
  for (std::size_t i = 0; i < big.size(); i += 7) {
    // Pieces are taken as 7-byte substrings; substr clamps the last piece to the bytes that
    // remain.
    for (auto& item : parse_openai_sse(buffer, std::string_view(big).substr(i, 7))) {
      items.push_back(std::move(item));
    }
  }
  // The blank line ends the dropped block, and the following block must parse normally.
  for (auto& item :
       parse_openai_sse(buffer, "\n\ndata: {\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\n\n")) {
    items.push_back(std::move(item));
  }
  // Exactly two items means the oversized block is reported once, not once per piece after the
  // limit.
  ASSERT_EQ(items.size(), 2u);
  ASSERT_FALSE(items[0].has_value());
  // message() carries the "failed to parse streaming response: " prefix.
  EXPECT_EQ(items[0].error().message(),
            "failed to parse streaming response: event block larger than 64 bytes without a "
            "blank line; dropped");
  EXPECT_EQ(describe(items[1]), "text ok");
  // Even after the drop, the buffer never keeps more than its limit.
  EXPECT_LE(buffer.pending().size(), 64u);
}

// Error text names the fault and a position. Columns count within the JSON payload without the
// "data: " prefix: the 14-byte {"usage":null} ends at column 14.
TEST(SseErrorTextTest, FaultsNameWhatWasWrongAndWhere) {
  const struct {
    Parser parse;
    std::string stream;
    std::string text;
  } cases[] = {
      {parse_openai_sse, "data: {\"usage\":null}\n\n",
       "missing field `choices` at line 1 column 14"},
      {parse_openai_sse,
       "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":null}]}}]}\n\n",
       "invalid type: null, expected u32 at line 1 column 45"},
      {parse_openai_sse, "data: {\"choices\":[],\"choices\":[]}\n\n",
       "duplicate field `choices` at line 1 column 24"},
      {parse_openai_sse, "data: {\"choices\":[]} x\n\n", "trailing characters at line 1 column 15"},
      {parse_openai_sse, "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1.5}]}}]}\n\n",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 45"},
      {parse_anthropic_sse, "event: x\ndata: {}\n\n", "missing field `type` at line 1 column 2"},
      {parse_anthropic_sse, "event: x\ndata: {\"type\":\"a\",\"delta\":\"t\"}\n\n",
       "invalid type: string \"t\", expected struct Delta at line 1 column 20"},
      {parse_anthropic_sse, "event: x\ndata: {\"type\":\"a\",\"x\":1,\"x\":2}\n\n",
       "duplicate field `x` at line 1 column 22"},
      {parse_anthropic_sse, "event: x\ndata: [1]\n\n",
       "invalid type: sequence, expected struct StreamWrapper at line 1 column 0"},
      {parse_anthropic_sse, "event: x\ndata: {\"type\":\"a\",\"usage\":{\"input_tokens\":-3}}\n\n",
       "invalid value: integer `-3`, expected u32 at line 1 column 36"},
  };
  // Every fault must produce a single item that is an error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream);
    SseBuffer buffer;
    const auto items = c.parse(buffer, c.stream);
    ASSERT_EQ(items.size(), 1u);
    ASSERT_FALSE(items[0].has_value());
    // Every fault must have kind kStreamParse.
    EXPECT_EQ(items[0].error().kind(), LlmError::Kind::kStreamParse);
    // text() is checked here, and unlike message() it has no prefix.
    EXPECT_EQ(items[0].error().text(), c.text);
  }
}

// Checks that truncation never splits a multi-byte character and reports the whole length.
TEST(TruncateForLogTest, CutsAtACharacterBoundaryAndCountsTheWholeText) {
  // A text exactly as long as the limit comes back unchanged, with no note.
  EXPECT_EQ(truncate_for_log("short", 5), "short");
  // A cut at 12000 would split the three-byte character at bytes 11999..12001.
  const std::string text = std::string(11999, 'a') + "€";
  // The cut backs off to the 11999 ASCII bytes. The note gives the full length, 11999 + 3 = 12002
  // bytes.
  EXPECT_EQ(truncate_for_log(text, 12000),
            std::string(11999, 'a') + "… [truncated, total 12002 bytes]");
}

}  // namespace
}  // namespace kavro::llm
