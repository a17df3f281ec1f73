// Request encoding (system text pulled out, tool calls and results as typed content blocks)
// and the call itself. This provider logs nothing.
#include "anthropic_provider.hpp"

#include <cmath>

#include "kavro/support/float_text.hpp"
#include "kavro/support/json.hpp"
#include "sse_chat_stream.hpp"

namespace kavro::llm {
namespace {

using nlohmann::json;

// Used when the configuration gives no base URL; the path "/messages" is appended to it per
// request.
constexpr std::string_view kDefaultBaseUrl = "https://api.anthropic.com/v1";
// Sent as max_tokens whenever the request leaves it unset.
constexpr std::uint32_t kDefaultMaxTokens = 8192;

// Arguments text as a JSON value; {} when it is not exactly one JSON value or is nested too
// deeply (a session that stored such arguments must still be sendable).
json arguments_value(const std::string& arguments) {
  auto value = support::parse_json(arguments);
  if (!value) return json::object();
  return std::move(*value);
}

// Maps one non-system message to a Messages-style object. An assistant message becomes an array of
// blocks: one text block only when its text is present and non-empty, then one tool_use block per
// call in the stored order. An assistant message with empty text and two calls therefore yields
// exactly two tool_use blocks.
json encode_message(const ChatMessage& m) {
  switch (m.role) {
    case ChatRole::kAssistant: {
      json blocks = json::array();
      if (m.content && !m.content->empty()) {
        blocks.push_back(json{{"type", "text"}, {"text", *m.content}});
      }
      if (m.tool_calls) {
        for (const ToolCall& call : *m.tool_calls) {
          blocks.push_back(json{{"type", "tool_use"},
                                {"id", call.id},
                                {"name", call.name},
                                {"input", arguments_value(call.arguments)}});
        }
      }
      return json{{"role", "assistant"}, {"content", std::move(blocks)}};
    }
    // A tool result travels under role "user" as a single tool_result block; a missing call id is
    // sent as JSON null and missing content as an empty string.
    case ChatRole::kTool: {
      json block{{"type", "tool_result"},
                 {"tool_use_id", m.tool_call_id ? json(*m.tool_call_id) : json(nullptr)},
                 {"content", m.content.value_or("")}};
      return json{{"role", "user"}, {"content", json::array({std::move(block)})}};
    }
    // User messages, and system messages if one is ever passed here, fall through to a plain
    // string content.
    case ChatRole::kUser:
    case ChatRole::kSystem:
      break;
  }
  return json{{"role", "user"}, {"content", m.content.value_or("")}};
}

}  // namespace

// System messages are pulled out of the list wherever they appear and joined into one top-level
// "system" string; pieces "A" and "B" give "A\n\nB". The body is built by hand, so its key order
// is fixed: model, max_tokens, system, messages, tools, temperature, stream.
std::string build_anthropic_body(const ChatRequest& request) {
  std::vector<std::string_view> system_pieces;
  json messages = json::array();
  for (const ChatMessage& m : request.messages) {
    if (m.role == ChatRole::kSystem) {
      // A system message with no content adds nothing, not even a separator.
      if (m.content) system_pieces.push_back(*m.content);
      continue;
    }
    messages.push_back(encode_message(m));
  }
  std::string body = "{\"model\":";
  body += support::json_dump(json(request.model));
  body += ",\"max_tokens\":";
  body += std::to_string(request.max_tokens.value_or(kDefaultMaxTokens));
  if (!system_pieces.empty()) {
    std::string system;
    for (std::size_t i = 0; i < system_pieces.size(); ++i) {
      if (i > 0) system += "\n\n";
      system += system_pieces[i];
    }
    body += ",\"system\":";
    body += support::json_dump(json(system));
  }
  body += ",\"messages\":";
  body += support::json_dump(messages);
  // Tools that are set but empty still produce "tools":[].
  if (request.tools) {
    json tools = json::array();
    for (const ToolDefinition& t : *request.tools) {
      tools.push_back(
          json{{"name", t.name}, {"description", t.description}, {"input_schema", t.parameters}});
    }
    body += ",\"tools\":";
    body += support::json_dump(tools);
  }
  if (request.temperature) {
    body += ",\"temperature\":";
    // JSON has no literal for NaN or infinity, so a non-finite temperature is written as null
    // instead of as invalid text.
    body += std::isfinite(*request.temperature) ? support::format_toml_float(*request.temperature)
                                                : std::string("null");
  }
  // Streaming is always requested; the response is read as an event stream.
  body += ",\"stream\":true}";
  return body;
}

std::expected<std::shared_ptr<AnthropicProvider>, LlmError> AnthropicProvider::create(
    std::string name, std::string api_key, std::optional<std::string> base_url) {
  // Trailing slashes are trimmed so the appended "/messages" never yields a double slash; a base
  // ending in "/v1/" becomes one ending in "/v1".
  std::string base = base_url ? std::move(*base_url) : std::string(kDefaultBaseUrl);
  auto client = build_http_client();
  // A client that cannot be built fails creation, so no provider exists without one.
  if (!client) return std::unexpected(client.error());
  return std::make_shared<AnthropicProvider>(std::move(name), std::move(api_key),
                                             trim_trailing_slashes(std::move(base)),
                                             std::move(*client));
}

AnthropicProvider::AnthropicProvider(std::string name, std::string api_key, std::string base_url,
                                     std::shared_ptr<const HttpClient> client)
    : name_(std::move(name)),
      api_key_(std::move(api_key)),
      base_url_(std::move(base_url)),
      client_(std::move(client)) {}

std::expected<std::unique_ptr<ChatStream>, LlmError> AnthropicProvider::chat_stream(
    ChatRequest request, std::stop_token stop) const {
  HttpRequest http;
  http.url = base_url_ + "/messages";
  http.headers = {{"x-api-key", api_key_},
                  {"anthropic-version", "2023-06-01"},
                  {"content-type", "application/json"}};
  http.body = build_anthropic_body(request);

  // Transport errors, including a stop request, are passed through unchanged.
  auto response = client_->post(http, stop);
  if (!response) return std::unexpected(std::move(response.error()));
  const std::uint16_t status = (*response)->status();
  // Any 2xx status streams; the text names the events that parse_anthropic_sse treats as marking
  // the answer complete.
  if (status >= 200 && status <= 299) {
    return std::make_unique<SseChatStream>(std::move(*response), &parse_anthropic_sse,
                                           "message_delta or message_stop");
  }
  // Other statuses read the body to report it with the status; if reading it fails, that error is
  // returned instead.
  auto body = read_error_body(**response, stop);
  if (!body) return std::unexpected(std::move(body.error()));
  return std::unexpected(LlmError::api(status, std::move(*body)));
}

}  // namespace kavro::llm
