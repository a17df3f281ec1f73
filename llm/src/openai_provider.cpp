// Request encoding for both tool forms and the call itself. The body's top level is written
// by hand because its key order is fixed; everything below it is a sorted JSON value.
#include "openai_provider.hpp"

#include <cmath>

#include "kavro/llm/logging.hpp"
#include "kavro/support/float_text.hpp"
#include "kavro/support/json.hpp"
#include "kavro/support/log.hpp"
#include "openai_log.hpp"
#include "sse_chat_stream.hpp"

namespace kavro::llm {
namespace {

using nlohmann::json;

// Used when create gets no base URL. Trailing slashes are trimmed before use, so chat_stream can
// append "/chat/completions" to it directly.
constexpr std::string_view kDefaultBaseUrl = "https://api.openai.com/v1";

// A call in the message history: the id, the fixed type "function", and the name and arguments
// nested under "function". Both the tools form and the functions form go through encode_plain for
// roles they do not rewrite.
json encode_tool_call(const ToolCall& call) {
  return json{{"id", call.id},
              {"type", "function"},
              {"function", json{{"name", call.name}, {"arguments", call.arguments}}}};
}

// Optional members become keys only when present, so a missing content leaves no "content" key
// rather than a null. A tool_calls list that is present but empty still becomes "tool_calls":[].
json encode_plain(const ChatMessage& m) {
  json out = json::object();
  out["role"] = role_name(m.role);
  if (m.content) out["content"] = *m.content;
  if (m.tool_calls) {
    json calls = json::array();
    for (const ToolCall& call : *m.tool_calls) calls.push_back(encode_tool_call(call));
    out["tool_calls"] = std::move(calls);
  }
  if (m.tool_call_id) out["tool_call_id"] = *m.tool_call_id;
  return out;
}

// The name of the call a tool result answers: the nearest earlier message first.
std::optional<std::string> find_call_name(const std::vector<ChatMessage>& messages,
                                          std::size_t before, std::string_view id) {
  // `i-- > 0` walks from before-1 down to 0 and does nothing when before is 0. Only earlier
  // messages are searched, so when an id repeats, the latest call with it wins.
  for (std::size_t i = before; i-- > 0;) {
    if (!messages[i].tool_calls) continue;
    for (const ToolCall& call : *messages[i].tool_calls) {
      if (call.id == id) return call.name;
    }
  }
  return std::nullopt;
}

// Needs the whole list and the index, not one message, because a tool result must look back for
// the name of the call it answers.
json encode_functions_form(const std::vector<ChatMessage>& messages, std::size_t i) {
  const ChatMessage& m = messages[i];
  if (m.role == ChatRole::kAssistant) {
    json out = json::object();
    out["role"] = "assistant";
    // Empty or absent content is sent as an explicit null here, unlike encode_plain, which omits
    // the key.
    out["content"] = m.content && !m.content->empty() ? json(*m.content) : json(nullptr);
    // This form carries one call per message: only the first is sent.
    if (m.tool_calls && !m.tool_calls->empty()) {
      const ToolCall& first = m.tool_calls->front();
      out["function_call"] = json{{"name", first.name}, {"arguments", first.arguments}};
    }
    return out;
  }
  if (m.role == ChatRole::kTool) {
    // A result without tool_call_id searches for the empty id, so it matches only a call whose id
    // is empty.
    const std::string id = m.tool_call_id.value_or("");
    std::optional<std::string> name = find_call_name(messages, i, id);
    if (!name) {
      kOpenAiLog.warn(
          "could not resolve function name for tool result; using tool_call_id tool_call_id={}",
          id);
      // The id stands in as the function name, and is empty when the result had no id.
      name = id;
    }
    return json{{"role", "function"}, {"name", *name}, {"content", m.content.value_or("")}};
  }
  // Any other role is encoded exactly as in the tools form.
  return encode_plain(m);
}

std::string number_or_null(std::optional<float> value) {
  // NaN and infinity are not valid JSON numbers, so they are written as null, just like an absent
  // temperature.
  if (!value || !std::isfinite(*value)) return "null";
  return support::format_toml_float(*value);
}

}  // namespace

std::string build_openai_body(const ChatRequest& request, ToolFormat format) {
  json messages = json::array();
  for (std::size_t i = 0; i < request.messages.size(); ++i) {
    // The tools form encodes each message on its own; the functions form also gets the list and
    // the index for its look-back.
    messages.push_back(format == ToolFormat::kTools ? encode_plain(request.messages[i])
                                                    : encode_functions_form(request.messages, i));
  }
  std::string body = "{\"model\":";
  body += support::json_dump(json(request.model));
  body += ",\"messages\":";
  body += support::json_dump(messages);
  if (format == ToolFormat::kTools) {
    // Absent tools leave out both "tools" and "tool_choice". An empty but present list still sends
    // "tools":[] together with "tool_choice":"auto".
    if (request.tools) {
      json tools = json::array();
      for (const ToolDefinition& t : *request.tools) {
        tools.push_back(json{{"type", "function"},
                             {"function", json{{"name", t.name},
                                               {"description", t.description},
                                               {"parameters", t.parameters}}}});
      }
      body += ",\"tools\":";
      body += support::json_dump(tools);
      // The service refuses a tool choice without tools (HTTP 400), and compaction's
      // summarising request offers none.
      body += ",\"tool_choice\":\"auto\"";
    }
  } else {
    // Same rule as the tools form: no definitions means neither "functions" nor "function_call".
    if (request.tools) {
      json functions = json::array();
      for (const ToolDefinition& t : *request.tools) {
        functions.push_back(
            json{{"name", t.name}, {"description", t.description}, {"parameters", t.parameters}});
      }
      body += ",\"functions\":";
      body += support::json_dump(functions);
      body += ",\"function_call\":\"auto\"";
    }
  }
  body += ",\"temperature\":";
  body += number_or_null(request.temperature);
  body += ",\"max_tokens\":";
  // An absent limit is sent as an explicit null rather than left out, keeping the key order fixed.
  body += request.max_tokens ? std::to_string(*request.max_tokens) : "null";
  // Every body asks for streaming with usage reported, which parse_openai_sse turns into Usage
  // items.
  body += ",\"stream\":true,\"stream_options\":{\"include_usage\":true}}";
  return body;
}

std::expected<std::shared_ptr<OpenAiProvider>, LlmError> OpenAiProvider::create(
    std::string name, std::string api_key, std::optional<std::string> base_url,
    ToolFormat tool_format) {
  std::string base = base_url ? std::move(*base_url) : std::string(kDefaultBaseUrl);
  auto client = build_http_client();
  // A failure to build the HTTP client is passed up unchanged; nothing else here can fail.
  if (!client) return std::unexpected(client.error());
  return std::make_shared<OpenAiProvider>(std::move(name), std::move(api_key),
                                          trim_trailing_slashes(std::move(base)),
                                          std::move(*client), tool_format);
}

OpenAiProvider::OpenAiProvider(std::string name, std::string api_key, std::string base_url,
                               std::shared_ptr<const HttpClient> client, ToolFormat tool_format)
    : name_(std::move(name)),
      api_key_(std::move(api_key)),
      base_url_(std::move(base_url)),
      client_(std::move(client)),
      tool_format_(tool_format) {}

std::expected<std::unique_ptr<ChatStream>, LlmError> OpenAiProvider::chat_stream(
    ChatRequest request, std::stop_token stop) const {
  HttpRequest http;
  http.body = build_openai_body(request, tool_format_);
  http.url = base_url_ + "/chat/completions";
  // The check keeps the truncated copy of the body from being built when debug logging is off.
  if (kOpenAiLog.enabled(spdlog::level::debug)) {
    const std::size_t tools = request.tools ? request.tools->size() : 0;
    const bool tools_form = tool_format_ == ToolFormat::kTools;
    kOpenAiLog.debug(
        "openai chat request provider={} url={} model={} messages={} tool_format={} tools={} "
        "functions={}",
        name_, http.url, request.model, request.messages.size(), tool_format_name(tool_format_),
        tools_form ? tools : 0, tools_form ? 0 : tools);
    // The body holds the conversation, never the key: that travels only in the header.
    kOpenAiLog.debug("openai request body request_json={}", truncate_for_log(http.body, 12000));
  }
  http.headers = {{"Authorization", "Bearer " + api_key_}, {"Content-Type", "application/json"}};

  // Errors from the post call itself are returned as they are, before any status is looked at.
  auto response = client_->post(http, stop);
  if (!response) return std::unexpected(std::move(response.error()));
  const std::uint16_t status = (*response)->status();
  // Any 2xx status hands the open response to SseChatStream. The text names the end marks it
  // reports when the body stops early.
  if (status >= 200 && status <= 299) {
    return std::make_unique<SseChatStream>(std::move(*response), &parse_openai_sse,
                                           "a finish_reason or [DONE]");
  }
  // read_error_body fails only on cancellation; other read failures give an empty body, so the API
  // error below is still returned.
  auto body = read_error_body(**response, stop);
  if (!body) return std::unexpected(std::move(body.error()));
  kOpenAiLog.error("openai api error status={} body={}", status,
                   support::lazy_log_value([&] { return truncate_for_log(*body, 8000); }));
  // The error carries the status and the full body, not the 8000-byte log excerpt.
  return std::unexpected(LlmError::api(status, std::move(*body)));
}

}  // namespace kavro::llm
