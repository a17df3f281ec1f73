// A scripted HTTP/1.1 server on 127.0.0.1 for tests that need a real peer: it records every
// request (request line, headers, body) and answers each with the next scripted response,
// sent piece by piece so a test can split a stream anywhere, pause it, stall it or cut the
// connection in the middle of the body.
//
//   HttpTestServer server;
//   server.enqueue(HttpTestResponse::sse({"data: {...}\n\n", "data: [DONE]\n\n"}));
//   ... point the client at server.base_url() ...
//   EXPECT_EQ(server.requests().at(0).body, "...");
//
// Every connection is served on its own thread and closed after one response ("Connection:
// close"), unless keep-alive is switched on: then a connection serves request after request
// until the client closes it or a response asks to close it. The destructor stops the server:
// waits of Wait/Stall steps end at once, threads are joined. enqueue(), requests(),
// connections(), set_keep_alive() and Gate may be used from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kavro::testsupport {

// A one-shot signal between a test and the server: the server waits until the test opens
// it (or the server stops); or the server opens it to tell the test it reached a point.
class Gate {
 public:
  void open();
  // Blocks until open() (or until `abort` is set and the gate is notified by the server).
  void wait();
  // Waits at most `timeout_ms`; true when the gate is open.
  [[nodiscard]] bool wait_for(int timeout_ms);
  [[nodiscard]] bool is_open();

 private:
  friend class HttpTestServer;
  void abort();

  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
  bool aborted_ = false;
};

struct RecordedRequest {
  std::string request_line;  // "POST /v1/chat/completions HTTP/1.1"
  std::string method;
  std::string target;  // path and query as sent
  // In arrival order, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int connection = 0;  // which accepted connection carried it, counting from 0

  // The value of the first header of that name (ASCII case-insensitive).
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  // Every header name, lower-cased, in arrival order.
  [[nodiscard]] std::vector<std::string> header_names() const;
};

struct HttpTestResponse {
  // How the body is framed on the wire.
  enum class Framing {
    kChunked,        // Transfer-Encoding: chunked, one chunk per Send step
    kContentLength,  // Content-Length: the total of all Send steps
    kClose,          // neither: the body ends when the server closes the connection
    kRaw,            // nothing is generated: the Send steps are the whole response, head included
  };

  struct Step {
    enum class Kind {
      kSend,        // write `bytes` (one chunk in chunked framing)
      kWait,        // wait until `gate` opens
      kSignal,      // open `gate` (tells the test the bytes before it were sent)
      kDisconnect,  // close the connection at once, leaving the body unfinished
      kStall,       // wait until the server stops
    };
    Kind kind = Kind::kSend;
    std::string bytes;
    std::shared_ptr<Gate> gate;
  };

  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;  // besides the framing header
  Framing framing = Framing::kChunked;
  std::vector<Step> steps;
  // With keep-alive on: close the connection after this response without announcing it, as
  // a server does whose idle time-out strikes between two requests. (kClose and kRaw
  // responses always end their connection.)
  bool close_after = false;

  // A 200 event stream (text/event-stream, chunked), one chunk per piece.
  [[nodiscard]] static HttpTestResponse sse(std::vector<std::string> pieces);
  // A response with the whole body in one piece, framed by Content-Length.
  [[nodiscard]] static HttpTestResponse text(int status, std::string reason, std::string body,
                                             std::string content_type = "application/json");

  HttpTestResponse& send(std::string bytes);
  HttpTestResponse& wait(std::shared_ptr<Gate> gate);
  HttpTestResponse& signal(std::shared_ptr<Gate> gate);
  HttpTestResponse& disconnect();
  HttpTestResponse& stall();
};

class HttpTestServer {
 public:
  HttpTestServer();  // binds 127.0.0.1 on a free port and starts accepting
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
  // "http://127.0.0.1:{port}"
  [[nodiscard]] std::string base_url() const;

  // Responses are used in order, one per request. A request with none left gets a 500 with
  // the body "no scripted response".
  void enqueue(HttpTestResponse response);
  // Copies of the requests received so far, in arrival order. A request is recorded before
  // its response is sent.
  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  // How many connections have been accepted so far.
  [[nodiscard]] int connections() const;
  // Off at first. Applies to responses sent after the call.
  void set_keep_alive(bool on);

 private:
  void accept_loop();
  void serve(int fd, int connection);
  // Writes one response; false when the connection must end at once (the client is gone, a
  // Disconnect or Stall step, or the server stops).
  bool respond(int fd, const HttpTestResponse& response, bool keep_alive);
  bool stopping() const;
  // Waits on `gate`; false when the server stopped instead.
  bool wait_gate(Gate& gate);

  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;

  mutable std::mutex mutex_;
  std::deque<HttpTestResponse> responses_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::shared_ptr<Gate>> gates_in_use_;
  std::vector<std::thread> connections_;
  bool keep_alive_ = false;
  bool stopping_ = false;
  std::shared_ptr<Gate> stop_gate_ = std::make_shared<Gate>();
  std::thread acceptor_;
};

}  // namespace kavro::testsupport
