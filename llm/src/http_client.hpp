// HTTP for the providers: one streaming POST at a time per request, over libcurl's multi
// interface so every wait can be interrupted at once by a stop token (curl_multi_wakeup from
// a std::stop_callback) instead of at the next poll interval.
//
// Each client keeps its own pool of kept-alive connections, so the rounds of a turn pay for
// one TCP (and TLS) handshake, not one each. A connection goes back to the pool only after a
// response that libcurl read to its end; a cancelled, failed or abandoned transfer closes its
// connection. A pooled connection found broken is replaced by libcurl itself, which retries
// the request once on a new connection when nothing came back on the old one.
//
// Policy, fixed here for every provider: HTTP/1.1, no redirects, only http:// and https://,
// the system CA store, proxies from the standard environment variables (HTTP_PROXY is used for
// http:// when http_proxy is unset), a User-Agent on every request, and no time-outs (a
// stalled service holds the caller until it stops).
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
class ConnectionPool;

// A response whose head has arrived. Owned by one thread at a time; destroying it closes the
// connection.
class HttpResponse {
 public:
  explicit HttpResponse(std::unique_ptr<Transfer> transfer);
  ~HttpResponse();
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;

  [[nodiscard]] std::uint16_t status() const noexcept { return status_; }
  // The Content-Type of the response as sent; empty when it had none.
  [[nodiscard]] const std::string& content_type() const noexcept;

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
  explicit HttpClient(std::string user_agent);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the POST and blocks until the response head has arrived. Http when the URL is not
  // http(s), a header value holds a line break, libcurl cannot be loaded, or the request
  // cannot be sent; Cancelled when `stop` is requested first. Thread-safe: concurrent calls
  // each get a connection of their own; a call that finds an idle pooled one reuses it.
  [[nodiscard]] std::expected<std::unique_ptr<HttpResponse>, LlmError> post(
      const HttpRequest& request, std::stop_token stop) const;

 private:
  std::string user_agent_;
  // Shared with the responses: a response may outlive the client that sent it.
  std::shared_ptr<ConnectionPool> pool_;
};

// The client every provider builds once, with the User-Agent "kavro/" and the version, and a
// connection pool of its own. Starts loading libcurl in the background and returns without
// waiting for it: the first request waits (a stop ends that wait at once, the load goes on),
// and reports a library that cannot be loaded.
[[nodiscard]] std::expected<std::shared_ptr<const HttpClient>, LlmError> build_http_client();

}  // namespace kavro::llm
