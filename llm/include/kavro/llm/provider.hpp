// The provider interface every model service implements, the stream of items it returns,
// the model client's error, and how an OpenAI-style provider offers tools.
//
// Threads, not async: chat_stream() blocks until the response head has arrived, and
// ChatStream::next() blocks until the next item is ready. Both take a std::stop_token and
// return promptly (within milliseconds, also while the service is silent) once a stop is
// requested, with an LlmError of kind Cancelled. A Cancelled error is never produced for any
// other reason, so the caller can unwind without saving anything.
//
// Providers are built from the configuration by create_provider / create_provider_named
// (kavro/llm/factory.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "kavro/llm/chat.hpp"

namespace kavro::llm {

// Model-client failures, each with one fixed display text (message()).
class LlmError {
 public:
  enum class Kind {
    kProviderNotConfigured,  // "provider {} is not configured"
    kMissingApiKey,          // "missing API key: set {} environment variable or configure api_key"
    kConfig,                 // "configuration error: {}"
    kHttp,                   // "HTTP request failed: {}"
    kApi,                    // "API error ({}): {}"
    kStreamParse,            // "failed to parse streaming response: {}"
    kUnsupportedProvider,    // "unsupported provider: {}"
    // The service answered, but without the text the caller asked for (`text` names it).
    kEmptyAnswer,  // "the model's {} was empty"
    // The caller's stop token was requested while waiting on the service. Not a failure of
    // the service: the caller asked for it and unwinds.
    kCancelled,  // "request cancelled"
  };

  [[nodiscard]] static LlmError provider_not_configured(std::string provider);
  [[nodiscard]] static LlmError missing_api_key(std::string env);
  [[nodiscard]] static LlmError config(std::string text);
  // `text` is the HTTP client's own error text; `causes` what lies beneath it, if anything.
  [[nodiscard]] static LlmError http(std::string text, std::vector<std::string> causes = {});
  [[nodiscard]] static LlmError api(std::uint16_t status, std::string message);
  [[nodiscard]] static LlmError stream_parse(std::string text);
  [[nodiscard]] static LlmError unsupported_provider(std::string api_style);
  [[nodiscard]] static LlmError empty_answer(std::string what);
  [[nodiscard]] static LlmError cancelled();

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] bool is_cancelled() const noexcept { return kind_ == Kind::kCancelled; }
  // The variant's field: the provider name, the variable name, the config / HTTP / parse
  // text, the Api message, the api_style or what was empty.
  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  // Api only: the HTTP status.
  [[nodiscard]] std::uint16_t status() const noexcept { return status_; }

  [[nodiscard]] std::string message() const;
  // Only Http has causes: the HTTP client's error text, then whatever lies beneath it.
  [[nodiscard]] std::vector<std::string> causes() const;
  // Diagnostic form: `Api { status: 429, message: "..." }`, `Http("...")`, ... The debug form
  // every error of the system has, kept though no code path prints it yet.
  [[nodiscard]] std::string debug_string() const;

  bool operator==(const LlmError&) const = default;

 private:
  LlmError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::uint16_t status_ = 0;
  std::vector<std::string> http_causes_;
};

// One item of a streamed answer: an event or an error. An error item does not end the stream.
using StreamItem = std::expected<StreamEvent, LlmError>;

// The body of one successful response, turned into items as data arrives. Owned by one
// caller at a time (it may be moved to another thread, but not used from two at once).
// Destroying it abandons the response and closes the connection.
class ChatStream {
 public:
  virtual ~ChatStream() = default;

  // Blocks until the next item is ready. std::nullopt: the response body ended (with or
  // without a Done event) and the stream stays ended. When `stop` is requested, returns a
  // Cancelled error at once; every later call returns std::nullopt.
  [[nodiscard]] virtual std::optional<StreamItem> next(std::stop_token stop) = 0;
};

// One configured model service. Shared as std::shared_ptr<LlmProvider> and immutable after
// construction, so any number of threads may call it at the same time.
class LlmProvider {
 public:
  virtual ~LlmProvider() = default;

  // The key of the configuration entry this provider was built from.
  [[nodiscard]] virtual std::string_view name() const = 0;
  // Both providers answer true; nothing relies on it.
  [[nodiscard]] virtual bool capability() const { return true; }
  // Sends one streaming request and blocks until the response head arrives: a stream for a
  // 2xx status; Api (after reading the whole error body) for any other; Http when the request
  // cannot be sent; Cancelled when `stop` is requested first.
  [[nodiscard]] virtual std::expected<std::unique_ptr<ChatStream>, LlmError> chat_stream(
      ChatRequest request, std::stop_token stop) const = 0;
};

// How an OpenAI-style provider offers tools: the "tools"/"tool_choice" keys or the older
// "functions"/"function_call" keys.
enum class ToolFormat { kTools, kFunctions };

// Absent: Tools. Otherwise trimmed (Unicode white space) and ASCII-lower-cased: "function",
// "functions" and "function_calling" give Functions, anything else Tools. Never fails.
[[nodiscard]] ToolFormat parse_tool_format(std::optional<std::string_view> text);
// "Tools" or "Functions".
[[nodiscard]] std::string_view tool_format_name(ToolFormat format) noexcept;

}  // namespace kavro::llm
