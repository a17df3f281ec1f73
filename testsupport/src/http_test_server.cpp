// Plain POSIX sockets and one thread per connection keep the server obvious: each test
// scripts exactly the bytes it wants on the wire, including the broken ones.
#include "kavro/testsupport/http_test_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "kavro/support/scope_exit.hpp"

namespace kavro::testsupport {
namespace {

// Folds only the ASCII letters A to Z, so header names can be compared case-insensitively:
// "Content-Length" and "CONTENT-length" both become "content-length".
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Drops spaces and tabs at both ends, as header values may carry blanks after the colon; an
// all-blank value becomes empty.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Waits until `fd` is readable or the stop pipe fires; false on stop.
bool wait_readable(int fd, int stop_fd) {
  // Polls the socket and the stop pipe together with no timeout, so that a thread blocked here
  // wakes once the destructor writes to the pipe. The pipe is checked first, so stopping wins even
  // when data is also waiting. Any event on `fd`, including a hang-up or an error, returns true;
  // the recv that follows then gets 0 or -1, and the caller ends.
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    const int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (fds[1].revents != 0) return false;
    return true;
  }
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL makes a write to a peer that
// has closed fail with EPIPE instead of raising SIGPIPE. A zero result, or an error other than
// EINTR, returns false so the caller drops the connection.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// The flag is set under the mutex and the notify comes after the lock is released; waiters recheck
// the predicate, so no wake-up is lost.
void Gate::open() {
  {
    const std::lock_guard lock(mutex_);
    open_ = true;
  }
  cv_.notify_all();
}

// Releases `wait()` without opening the gate, so `is_open` stays false and `wait_gate` can tell an
// abort from a real open.
void Gate::abort() {
  {
    const std::lock_guard lock(mutex_);
    aborted_ = true;
  }
  cv_.notify_all();
}

void Gate::wait() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return open_ || aborted_; });
}

// Only `open_` satisfies this predicate, so an aborted gate still runs into the timeout and
// returns false.
bool Gate::wait_for(int timeout_ms) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return open_; });
}

bool Gate::is_open() {
  const std::lock_guard lock(mutex_);
  return open_;
}

// Returns the first header whose name matches without regard to case; later duplicates are never
// seen. The value is the trimmed one stored by serve.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  const std::string wanted = lower(name);
  for (const auto& [key, value] : headers) {
    if (lower(key) == wanted) return value;
  }
  return std::nullopt;
}

// The names come back lowercased, in arrival order, with duplicates kept.
std::vector<std::string> RecordedRequest::header_names() const {
  std::vector<std::string> names;
  for (const auto& header : headers) names.push_back(lower(header.first));
  return names;
}

// Each piece becomes its own send step, written in turn when the response is played; status and
// framing keep their defaults.
HttpTestResponse HttpTestResponse::sse(std::vector<std::string> pieces) {
  HttpTestResponse response;
  response.headers.emplace_back("Content-Type", "text/event-stream");
  for (std::string& piece : pieces) response.send(std::move(piece));
  return response;
}

// Content-Length framing makes respond sum the bytes of every send step into the header, so a
// 20-byte body is sent with "Content-Length: 20".
HttpTestResponse HttpTestResponse::text(int status, std::string reason, std::string body,
                                        std::string content_type) {
  HttpTestResponse response;
  response.status = status;
  response.reason = std::move(reason);
  response.headers.emplace_back("Content-Type", std::move(content_type));
  response.framing = Framing::kContentLength;
  response.send(std::move(body));
  return response;
}

// Each builder call appends one step, which respond plays in order; returning `*this` lets calls
// chain.
HttpTestResponse& HttpTestResponse::send(std::string bytes) {
  steps.push_back({Step::Kind::kSend, std::move(bytes), nullptr});
  return *this;
}
// The gate is held by a shared_ptr so the test and the server thread share it; enqueue also
// records it so that the destructor can abort it.
HttpTestResponse& HttpTestResponse::wait(std::shared_ptr<Gate> gate) {
  steps.push_back({Step::Kind::kWait, {}, std::move(gate)});
  return *this;
}
HttpTestResponse& HttpTestResponse::signal(std::shared_ptr<Gate> gate) {
  steps.push_back({Step::Kind::kSignal, {}, std::move(gate)});
  return *this;
}
HttpTestResponse& HttpTestResponse::disconnect() {
  steps.push_back({Step::Kind::kDisconnect, {}, nullptr});
  return *this;
}
HttpTestResponse& HttpTestResponse::stall() {
  steps.push_back({Step::Kind::kStall, {}, nullptr});
  return *this;
}

// The stop pipe is made first because every wait polls it. Binding loopback port 0 lets the kernel
// pick a free port, which getsockname then reads back. The acceptor thread starts last, once every
// member it touches is set.
HttpTestServer::HttpTestServer() {
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  const int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("bind/listen on 127.0.0.1 failed");
  }
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters. stopping_ is set and the gates are copied under the lock. The pipe write then
// wakes every poll, and aborting stop_gate_ and each enqueued gate frees threads held in stall or
// wait steps. Only then can the threads be joined. connections_ is swapped out only after the
// acceptor is joined, because accept_loop can add a thread until it returns. The descriptors close
// last, since the threads poll them.
HttpTestServer::~HttpTestServer() {
  std::vector<std::shared_ptr<Gate>> gates;
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    gates = gates_in_use_;
  }
  const char byte = 'x';
  (void)!write(stop_pipe_[1], &byte, 1);
  stop_gate_->abort();
  for (auto& gate : gates) gate->abort();
  acceptor_.join();
  std::vector<std::thread> connections;
  {
    const std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  for (std::thread& t : connections) t.join();
  close(listen_fd_);
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
}

std::string HttpTestServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Responses form one FIFO shared by all connections, handed out in the order in which request
// heads and bodies finish arriving.
void HttpTestServer::enqueue(HttpTestResponse response) {
  const std::lock_guard lock(mutex_);
  for (const auto& step : response.steps) {
    if (step.gate) gates_in_use_.push_back(step.gate);
  }
  responses_.push_back(std::move(response));
}

std::vector<RecordedRequest> HttpTestServer::requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

// Counts every connection accepted so far, not the open ones: threads stay in connections_ until
// the destructor.
int HttpTestServer::connections() const {
  const std::lock_guard lock(mutex_);
  return static_cast<int>(connections_.size());
}

void HttpTestServer::set_keep_alive(bool on) {
  const std::lock_guard lock(mutex_);
  keep_alive_ = on;
}

bool HttpTestServer::stopping() const {
  const std::lock_guard lock(mutex_);
  return stopping_;
}

// Returns false only when the server is stopping and the gate was never opened, meaning the
// destructor aborted the wait; respond then cuts the response off.
bool HttpTestServer::wait_gate(Gate& gate) {
  gate.wait();
  return !stopping() || gate.is_open();
}

void HttpTestServer::accept_loop() {
  for (;;) {
    if (!wait_readable(listen_fd_, stop_pipe_[0])) return;
    // A failed accept just goes back to waiting.
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int one = 1;
    // Turning off Nagle's algorithm makes each scripted send leave at once instead of being merged
    // with the next.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // stopping_ is rechecked under the lock: a connection accepted while the destructor runs is
    // closed rather than given a thread that nobody would join.
    const std::lock_guard lock(mutex_);
    if (stopping_) {
      close(fd);
      return;
    }
    // The index is the thread's position in connections_ (0 for the first), and it is stored in
    // each request so tests can tell which requests shared a connection.
    const int connection = static_cast<int>(connections_.size());
    connections_.emplace_back([this, fd, connection] { serve(fd, connection); });
  }
}

void HttpTestServer::serve(int fd, int connection) {
  const support::ScopeExit closer([fd] { close(fd); });

  // Bytes received beyond the current request belong to the next one on this connection.
  std::string data;
  char buf[16384];
  for (;;) {
    // Request head.
    std::size_t head_end = std::string::npos;
    // Reads 16 KiB at a time until a blank line ends the head; bytes past it stay in `data`.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      if (!wait_readable(fd, stop_pipe_[0])) return;
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      data.append(buf, static_cast<std::size_t>(n));
    }
    RecordedRequest request;
    request.connection = connection;
    // The head stops before the "\r\n\r\n", so its last line has no line end of its own.
    std::string_view head(data.data(), head_end);
    std::size_t eol = head.find("\r\n");
    request.request_line = std::string(head.substr(0, eol));
    {
      const std::string_view line(request.request_line);
      // The method runs up to the first space, and the target lies between the first and last
      // spaces: "GET /a b HTTP/1.1" gives "/a b". With fewer than two spaces, the target stays
      // empty.
      const std::size_t sp1 = line.find(' ');
      const std::size_t sp2 = line.rfind(' ');
      request.method = std::string(line.substr(0, sp1));
      if (sp1 != std::string_view::npos && sp2 > sp1) {
        request.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
      }
    }
    std::size_t content_length = 0;
    bool expect_continue = false;
    // Each pass drops the previous line and its CRLF. On the last line `eol` is npos, substr takes
    // the rest of the head, and the loop ends. Lines without a colon are skipped.
    while (eol != std::string_view::npos) {
      head.remove_prefix(eol + 2);
      eol = head.find("\r\n");
      const std::string_view line = head.substr(0, eol);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name(line.substr(0, colon));
      std::string value(trim_blanks(line.substr(colon + 1)));
      // The last Content-Length wins. Chunked request bodies are not decoded, so a request without
      // Content-Length has an empty body.
      if (lower(name) == "content-length") content_length = std::stoul(value);
      if (lower(name) == "expect" && lower(value) == "100-continue") expect_continue = true;
      request.headers.emplace_back(std::move(name), std::move(value));
    }
    // 100 Continue goes out before the body is read; a client waiting for it would otherwise hold
    // the body back.
    if (expect_continue && !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return;
    // Removes the head plus its 4-byte blank line, leaving any body bytes already received.
    data.erase(0, head_end + 4);
    while (data.size() < content_length) {
      if (!wait_readable(fd, stop_pipe_[0])) return;
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      data.append(buf, static_cast<std::size_t>(n));
    }
    // Bytes past the body stay in `data` as the start of the next pipelined request.
    request.body = data.substr(0, content_length);
    data.erase(0, content_length);

    HttpTestResponse response;
    bool keep_alive = false;
    {
      const std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
      // With nothing enqueued, the request is still recorded and answered with a 500, so a test
      // that scripted too few responses sees a failure instead of a hang.
      if (responses_.empty()) {
        response = HttpTestResponse::text(500, "Internal Server Error", "no scripted response",
                                          "text/plain");
      } else {
        response = std::move(responses_.front());
        responses_.pop_front();
      }
      keep_alive = keep_alive_;
    }
    using Framing = HttpTestResponse::Framing;
    // The connection is reused only when the server-wide flag is on and the response does not end
    // it. A close-framed body ends where the connection closes, and raw bytes have no known end.
    keep_alive = keep_alive && !response.close_after && response.framing != Framing::kClose &&
                 response.framing != Framing::kRaw;
    if (!respond(fd, response, keep_alive)) return;
    if (!keep_alive) break;
  }
  // The write side is shut and the input drained until the peer closes or the server stops.
  // Closing with unread input could otherwise reset the connection and drop data the client has
  // not read yet.
  shutdown(fd, SHUT_WR);
  // Let the client read everything before the socket goes away.
  while (wait_readable(fd, stop_pipe_[0])) {
    if (recv(fd, buf, sizeof buf, 0) <= 0) break;
  }
}

// Returns false when the connection must end at once, skipping serve's shutdown-and-drain.
bool HttpTestServer::respond(int fd, const HttpTestResponse& response, bool keep_alive) {
  using Framing = HttpTestResponse::Framing;
  using Kind = HttpTestResponse::Step::Kind;
  if (response.framing != Framing::kRaw) {
    std::string out =
        "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
    for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
    if (response.framing == Framing::kChunked) out += "Transfer-Encoding: chunked\r\n";
    if (response.framing == Framing::kContentLength) {
      std::size_t total = 0;
      for (const auto& step : response.steps) {
        if (step.kind == Kind::kSend) total += step.bytes.size();
      }
      out += "Content-Length: " + std::to_string(total) + "\r\n";
    }
    // With close_after set, the connection is closed without announcing it in a header.
    if (!keep_alive && !response.close_after) out += "Connection: close\r\n";
    out += "\r\n";
    if (!send_all(fd, out)) return false;
  }
  for (const auto& step : response.steps) {
    switch (step.kind) {
      case Kind::kSend: {
        if (response.framing == Framing::kChunked) {
          if (step.bytes.empty()) break;  // an empty chunk would end the body
          char size[32];
          // The chunk size is written in hex, so a 26-byte piece is preceded by "1a\r\n".
          std::snprintf(size, sizeof size, "%zx\r\n", step.bytes.size());
          if (!send_all(fd, std::string(size) + step.bytes + "\r\n")) return false;
        } else if (!send_all(fd, step.bytes)) {
          return false;
        }
        break;
      }
      case Kind::kWait:
        if (!wait_gate(*step.gate)) return false;
        break;
      case Kind::kSignal:
        step.gate->open();
        break;
      case Kind::kDisconnect:
        // Returning false makes serve return at once and close the socket, with no chunk
        // terminator.
        return false;
      case Kind::kStall:
        // Holds the connection open and silent until the destructor aborts stop_gate_.
        stop_gate_->wait();
        return false;
    }
  }
  // The zero-size chunk that ends a chunked body is sent only after every step has run.
  return response.framing != Framing::kChunked || send_all(fd, "0\r\n\r\n");
}

}  // namespace kavro::testsupport
