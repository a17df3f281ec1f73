// The provider for services that speak the OpenAI chat-completions interface, including the
// many local servers that copy it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "http_client.hpp"
#include "kavro/llm/provider.hpp"

namespace kavro::llm {

class OpenAiProvider final : public LlmProvider {
 public:
  // Fails only when the HTTP client cannot be built. A base URL given empty stays empty.
  [[nodiscard]] static std::expected<std::shared_ptr<OpenAiProvider>, LlmError> create(
      std::string name, std::string api_key, std::optional<std::string> base_url,
      ToolFormat tool_format);

  OpenAiProvider(std::string name, std::string api_key, std::string base_url,
                 std::shared_ptr<const HttpClient> client, ToolFormat tool_format);

  [[nodiscard]] std::string_view name() const override { return name_; }
  [[nodiscard]] std::expected<std::unique_ptr<ChatStream>, LlmError> chat_stream(
      ChatRequest request, std::stop_token stop) const override;

  [[nodiscard]] const std::string& base_url() const noexcept { return base_url_; }
  [[nodiscard]] ToolFormat tool_format() const noexcept { return tool_format_; }

 private:
  std::string name_;
  std::string api_key_;
  std::string base_url_;
  std::shared_ptr<const HttpClient> client_;
  ToolFormat tool_format_;
};

// The request body exactly as sent: compact JSON, top-level keys in their fixed order.
[[nodiscard]] std::string build_openai_body(const ChatRequest& request, ToolFormat format);

}  // namespace kavro::llm
