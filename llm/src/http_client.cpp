// libcurl behind the provider's HTTP needs. One multi handle per transfer: the caller's
// thread drives it (perform + poll) only while it waits for the head or the next piece of
// body, so no background thread exists and nothing is read that nobody asked for.
//
// The pool is a stack of idle multi handles. libcurl keeps a finished transfer's connection
// in the connection cache of its multi handle, so handing the multi handle to the next
// request hands it the kept-alive connection; concurrent requests take different handles and
// therefore different connections. A multi handle whose transfer did not end cleanly is
// destroyed, which closes its connection.
#include "http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "curl_api.hpp"
#include "kavro/version.hpp"

namespace kavro::llm {
namespace {

// Set by the first post once libcurl has loaded; every transfer comes after that.
std::atomic<const CurlApi*> g_curl = nullptr;
const CurlApi& curl() { return *g_curl.load(std::memory_order_acquire); }

}  // namespace

class ConnectionPool {
 public:
  ConnectionPool() = default;
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  ~ConnectionPool() {
    for (CURLM* multi : idle_) curl().multi_cleanup(multi);
  }

  // An idle multi handle (most recently used first, as its connection is the likeliest to
  // be still open), or a new one; nullptr when none can be created.
  CURLM* take() {
    {
      const std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        CURLM* multi = idle_.back();
        idle_.pop_back();
        return multi;
      }
    }
    return curl().multi_init();
  }

  // `multi` holds no transfer; its cached connection, if any, is fit for the next request.
  void give_back(CURLM* multi) {
    {
      const std::lock_guard lock(mutex_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(multi);
        return;
      }
    }
    curl().multi_cleanup(multi);
  }

 private:
  // More idle connections than a few concurrent requests leave behind only hold sockets.
  static constexpr std::size_t kMaxIdle = 4;

  std::mutex mutex_;
  std::vector<CURLM*> idle_;
};

struct Transfer {
  std::shared_ptr<ConnectionPool> pool;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string body;  // curl reads the request body from here
  char error_buffer[CURL_ERROR_SIZE] = {};

  long pending_status = 0;  // status line being read (a 1xx answer is followed by another)
  long status = 0;
  std::string pending_content_type;
  std::string content_type;
  bool head_done = false;
  std::deque<std::string> chunks;
  bool done = false;
  CURLcode result = CURLE_OK;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (multi != nullptr && easy != nullptr) curl().multi_remove_handle(multi, easy);
    if (easy != nullptr) curl().easy_cleanup(easy);
    if (multi != nullptr) {
      // Only a response read to its end leaves the connection ready for another request;
      // anything else (cancelled, failed, abandoned halfway) may leave bytes in flight.
      if (pool != nullptr && done && result == CURLE_OK) {
        pool->give_back(multi);
      } else {
        curl().multi_cleanup(multi);
      }
    }
    curl().slist_free_all(headers);
  }

  [[nodiscard]] std::string failure_detail() const {
    if (error_buffer[0] != '\0') return error_buffer;
    return curl().easy_strerror(result);
  }

  // Drives the transfer until `ready()` holds or the transfer has finished. Returns Cancelled
  // when `stop` is requested, or an Http error when the multi interface itself fails.
  template <typename Ready>
  std::expected<void, LlmError> pump(std::stop_token& stop, Ready ready) {
    CURLM* m = multi;
    const std::stop_callback wake(stop, [m] { curl().multi_wakeup(m); });
    for (;;) {
      if (stop.stop_requested()) return std::unexpected(LlmError::cancelled());
      int running = 0;
      CURLMcode mc = curl().multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        return std::unexpected(
            LlmError::http(fmt::format("HTTP client failure: {}", curl().multi_strerror(mc))));
      }
      int queued = 0;
      while (CURLMsg* msg = curl().multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          done = true;
          result = msg->data.result;
        }
      }
      if (ready() || done) return {};
      mc = curl().multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        return std::unexpected(
            LlmError::http(fmt::format("HTTP client failure: {}", curl().multi_strerror(mc))));
      }
    }
  }
};

namespace {

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 200 OK": the code follows the first blank.
    const std::size_t blank = line.find(' ');
    t->pending_status = 0;
    t->pending_content_type.clear();
    if (blank != std::string_view::npos) {
      for (std::size_t i = blank + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        t->pending_status = t->pending_status * 10 + (line[i] - '0');
      }
    }
  } else if ((line == "\r\n" || line == "\n") && t->pending_status >= 200) {
    t->status = t->pending_status;
    t->content_type = std::move(t->pending_content_type);
    t->head_done = true;
  } else if (starts_with_ascii_ci(line, "content-type:")) {
    std::string_view value = line.substr(std::strlen("content-type:"));
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                              value.back() == '\t')) {
      value.remove_suffix(1);
    }
    t->pending_content_type = std::string(value);
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->head_done = true;
  if (size * count > 0) t->chunks.emplace_back(data, size * count);
  return size * count;
}

bool has_control_character(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

std::expected<void, LlmError> check_request(const HttpRequest& request) {
  if (!(starts_with_ascii_ci(request.url, "http://") ||
        starts_with_ascii_ci(request.url, "https://")) ||
      has_control_character(request.url)) {
    return std::unexpected(LlmError::http(fmt::format(
        "invalid URL \"{}\": only http:// and https:// URLs are supported", request.url)));
  }
  for (const HttpHeader& header : request.headers) {
    // A line break in a value would let it add headers of its own; the value itself may be
    // a secret, so only the name is shown.
    if (header.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return std::unexpected(LlmError::http(
          fmt::format("invalid value for header \"{}\": it contains a line break", header.name)));
    }
  }
  return {};
}

// libcurl reads only the lower-case http_proxy for http:// URLs (the upper-case name can be
// set from a request header in CGI programs); kavro is no CGI program, and users expect the
// standard upper-case variable to work as well. Other schemes and the no_proxy list are left
// to libcurl.
const char* upper_case_http_proxy(std::string_view url) {
  if (!starts_with_ascii_ci(url, "http://") || std::getenv("http_proxy") != nullptr) {
    return nullptr;
  }
  const char* value = std::getenv("HTTP_PROXY");
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

}  // namespace

HttpResponse::HttpResponse(std::unique_ptr<Transfer> transfer)
    : transfer_(std::move(transfer)), status_(static_cast<std::uint16_t>(transfer_->status)) {}

HttpResponse::~HttpResponse() = default;

const std::string& HttpResponse::content_type() const noexcept { return transfer_->content_type; }

std::expected<std::optional<std::string>, LlmError> HttpResponse::read(std::stop_token stop) {
  Transfer& t = *transfer_;
  if (stop.stop_requested()) return std::unexpected(LlmError::cancelled());
  if (t.chunks.empty() && !t.done && !ended_) {
    auto pumped = t.pump(stop, [&t] { return !t.chunks.empty(); });
    if (!pumped) {
      if (!pumped.error().is_cancelled()) ended_ = true;
      return std::unexpected(pumped.error());
    }
  }
  if (!t.chunks.empty()) {
    std::string chunk = std::move(t.chunks.front());
    t.chunks.pop_front();
    return chunk;
  }
  if (ended_) return std::nullopt;
  ended_ = true;
  if (t.result != CURLE_OK) {
    return std::unexpected(
        LlmError::http(fmt::format("error reading response body: {}", t.failure_detail())));
  }
  return std::nullopt;
}

std::expected<std::unique_ptr<HttpResponse>, LlmError> HttpClient::post(
    const HttpRequest& request, std::stop_token stop) const {
  if (auto checked = check_request(request); !checked) return std::unexpected(checked.error());
  if (stop.stop_requested()) return std::unexpected(LlmError::cancelled());
  // The first request of a process may find the library still loading; a stop ends that wait
  // at once and leaves the load to finish in the background.
  if (!wait_for_curl_api(stop)) return std::unexpected(LlmError::cancelled());
  auto api = load_curl_api();
  if (!api) {
    return std::unexpected(
        LlmError::http(fmt::format("failed to initialise the HTTP client: {}", api.error())));
  }
  g_curl.store(*api, std::memory_order_release);

  auto t = std::make_unique<Transfer>();
  t->pool = pool_;
  t->multi = pool_->take();
  t->easy = curl().easy_init();
  if (t->multi == nullptr || t->easy == nullptr) {
    return std::unexpected(LlmError::http("HTTP client failure: cannot create a transfer"));
  }
  for (const HttpHeader& header : request.headers) {
    const std::string line = header.name + ": " + header.value;
    curl_slist* grown = curl().slist_append(t->headers, line.c_str());
    if (grown == nullptr) {
      return std::unexpected(LlmError::http("HTTP client failure: out of memory"));
    }
    t->headers = grown;
  }
  // No "Expect: 100-continue" round trip before larger bodies.
  t->headers = curl().slist_append(t->headers, "Expect:");
  t->body = request.body;

  CURL* e = t->easy;
  curl().easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl().easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // No connect time-out of our own: curl's default would end a slow connect after 300 s.
  curl().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(INT_MAX));
  curl().easy_setopt(e, CURLOPT_USERAGENT, user_agent_.c_str());
  curl().easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  curl().easy_setopt(e, CURLOPT_POST, 1L);
  curl().easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
  curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
  curl().easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl().easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_buffer);
  curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl().easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl().easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  if (const char* proxy = upper_case_http_proxy(request.url)) {
    curl().easy_setopt(e, CURLOPT_PROXY, proxy);
  }
  if (curl().multi_add_handle(t->multi, e) != CURLM_OK) {
    return std::unexpected(LlmError::http("HTTP client failure: cannot start the transfer"));
  }

  Transfer& ref = *t;
  auto pumped = t->pump(stop, [&ref] { return ref.head_done; });
  if (!pumped) return std::unexpected(pumped.error());
  if (!t->head_done) {
    if (t->result == CURLE_OK) {
      return std::unexpected(LlmError::http("error sending request: no response head received"));
    }
    return std::unexpected(
        LlmError::http(fmt::format("error sending request: {}", t->failure_detail())));
  }
  if (t->status == 0) {
    long code = 0;
    curl().easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    t->status = code;
  }
  return std::make_unique<HttpResponse>(std::move(t));
}

HttpClient::HttpClient(std::string user_agent)
    : user_agent_(std::move(user_agent)), pool_(std::make_shared<ConnectionPool>()) {}

// A client whose requests never reached the library (refused before sending, or none made)
// may go while the load it started is still running; waiting here keeps a program that then
// exits from tearing the TLS library down under the loader.
HttpClient::~HttpClient() { finish_loading_curl_api(); }

std::expected<std::shared_ptr<const HttpClient>, LlmError> build_http_client() {
  start_loading_curl_api();
  return std::make_shared<const HttpClient>("kavro/" + std::string(kVersion));
}

void preload_http_client() { start_loading_curl_api(); }
void finish_http_client_preload() { finish_loading_curl_api(); }
void after_http_client_preload(std::function<void()> start) {
  after_curl_api_load(std::move(start));
}

}  // namespace kavro::llm
