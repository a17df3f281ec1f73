// HTTP for the providers: one streaming POST at a time per request, over libcurl's multi
// interface so every wait can be interrupted at once by a stop token (curl_multi_wakeup from
// a std::stop_callback) instead of at the next poll interval.
//
// Policy, fixed here for every provider: HTTP/1.1, no redirects, only http:// and https://,
// the system CA store, proxies from the standard environment variables, a User-Agent on
// every request, and no time-outs (a stalled service holds the caller until it stops).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "kavro/llm/provider.hpp"

namespace kavro::llm {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;
};

struct Transfer;

// A response whose head has arrived. Owned by one thread at a time; destroying it closes the
// connection.
class HttpResponse {
 public:
  explicit HttpResponse(std::unique_ptr<Transfer> transfer);
  ~HttpResponse();
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;

  [[nodiscard]] std::uint16_t status() const noexcept { return status_; }

  // The next piece of the body as the network delivered it; std::nullopt once the body has
  // ended. A failure while reading gives one Http error, after which the body has ended.
  // Cancelled when `stop` is requested.
  [[nodiscard]] std::expected<std::optional<std::string>, LlmError> read(std::stop_token stop);

 private:
  std::unique_ptr<Transfer> transfer_;
  std::uint16_t status_ = 0;
  bool ended_ = false;
};

class HttpClient {
 public:
  explicit HttpClient(std::string user_agent) : user_agent_(std::move(user_agent)) {}

  // Sends the POST and blocks until the response head has arrived. Http when the URL is not
  // http(s), a header value holds a line break, or the request cannot be sent; Cancelled
  // when `stop` is requested first. Thread-safe: each call is its own transfer.
  [[nodiscard]] std::expected<std::unique_ptr<HttpResponse>, LlmError> post(
      const HttpRequest& request, std::stop_token stop) const;

 private:
  std::string user_agent_;
};

// The client every provider builds once, with the User-Agent "kavro/" and the version.
[[nodiscard]] std::expected<std::shared_ptr<const HttpClient>, LlmError> build_http_client();

}  // namespace kavro::llm
