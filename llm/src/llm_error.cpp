// Display, cause and diagnostic texts of the model client's error.
#include <fmt/format.h>

#include "kavro/llm/provider.hpp"
#include "kavro/support/debug_quote.hpp"

namespace kavro::llm {
// Each factory stores its single text in text_; the kind alone decides how message() and
// debug_string() frame it.
LlmError LlmError::provider_not_configured(std::string provider) {
  return {Kind::kProviderNotConfigured, std::move(provider)};
}
LlmError LlmError::missing_api_key(std::string env) {
  return {Kind::kMissingApiKey, std::move(env)};
}
LlmError LlmError::config(std::string text) { return {Kind::kConfig, std::move(text)}; }
// The causes are kept apart from the text: message() shows only the text, while causes() returns
// it followed by them.
LlmError LlmError::http(std::string text, std::vector<std::string> causes) {
  LlmError error{Kind::kHttp, std::move(text)};
  error.http_causes_ = std::move(causes);
  return error;
}
// Only this kind sets status_, which message() prints in parentheses.
LlmError LlmError::api(std::uint16_t status, std::string message) {
  LlmError error{Kind::kApi, std::move(message)};
  error.status_ = status;
  return error;
}
LlmError LlmError::stream_parse(std::string text) { return {Kind::kStreamParse, std::move(text)}; }
LlmError LlmError::unsupported_provider(std::string api_style) {
  return {Kind::kUnsupportedProvider, std::move(api_style)};
}
LlmError LlmError::empty_answer(std::string what) { return {Kind::kEmptyAnswer, std::move(what)}; }
// Carries no text; both formatters print a fixed word for it.
LlmError LlmError::cancelled() { return {Kind::kCancelled, {}}; }

// Wraps text_ in each kind's fixed wording, so api(429, "rate limited") reads "API error (429):
// rate limited". The bare text after the switch is returned only for a kind outside the listed
// enumerators.
std::string LlmError::message() const {
  switch (kind_) {
    case Kind::kProviderNotConfigured:
      return fmt::format("provider {} is not configured", text_);
    case Kind::kMissingApiKey:
      return fmt::format("missing API key: set {} environment variable or configure api_key",
                         text_);
    case Kind::kConfig:
      return fmt::format("configuration error: {}", text_);
    case Kind::kHttp:
      return fmt::format("HTTP request failed: {}", text_);
    case Kind::kApi:
      return fmt::format("API error ({}): {}", status_, text_);
    case Kind::kStreamParse:
      return fmt::format("failed to parse streaming response: {}", text_);
    case Kind::kUnsupportedProvider:
      return fmt::format("unsupported provider: {}", text_);
    case Kind::kEmptyAnswer:
      return fmt::format("the model's {} was empty", text_);
    case Kind::kCancelled:
      return "request cancelled";
  }
  return text_;
}

// Empty for every kind but Http; http("timeout", {"reset"}) gives {"timeout", "reset"}.
std::vector<std::string> LlmError::causes() const {
  if (kind_ != Kind::kHttp) return {};
  std::vector<std::string> chain{text_};
  chain.insert(chain.end(), http_causes_.begin(), http_causes_.end());
  return chain;
}

// Names the kind and its fields with the text quoted by debug_quote; the doubled braces print
// single braces through fmt.
std::string LlmError::debug_string() const {
  switch (kind_) {
    case Kind::kProviderNotConfigured:
      return fmt::format("ProviderNotConfigured {{ provider: {} }}", support::debug_quote(text_));
    case Kind::kMissingApiKey:
      return fmt::format("MissingApiKey {{ env: {} }}", support::debug_quote(text_));
    case Kind::kConfig:
      return fmt::format("Config({})", support::debug_quote(text_));
    case Kind::kHttp:
      return fmt::format("Http({})", support::debug_quote(text_));
    case Kind::kApi:
      return fmt::format("Api {{ status: {}, message: {} }}", status_, support::debug_quote(text_));
    case Kind::kStreamParse:
      return fmt::format("StreamParse({})", support::debug_quote(text_));
    case Kind::kUnsupportedProvider:
      return fmt::format("UnsupportedProvider({})", support::debug_quote(text_));
    case Kind::kEmptyAnswer:
      return fmt::format("EmptyAnswer({})", support::debug_quote(text_));
    case Kind::kCancelled:
      return "Cancelled";
  }
  return {};
}

}  // namespace kavro::llm
