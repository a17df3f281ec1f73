// One connection to an MCP server: the server runs as a child process in a process group of
// its own and speaks JSON-RPC 2.0 with kavro, one compact JSON object per line, over its
// standard input and output.
//
// Contract:
// - Ownership: the client owns the process. Dropping the client kills the process group
//   (SIGKILL) and reaps it; nothing is sent to the server first. The server's standard error
//   goes to /dev/null, so a chatty server can never block on it. The kernel also kills the
//   server when kavro ends in any other way (a signal, SIGKILL included).
// - A line longer than kMaxLineBytes fails the request with Protocol and drops the server: its
//   process is killed, and every later request fails at once with the same error.
// - There is no background reader: whoever sends a request reads the server's output until the
//   answer with its id arrives. Notifications and answers to other ids are skipped; a line that
//   was half-read when a wait gave up stays buffered, so a late answer is later skipped whole.
// - Time limits: writing a message and waiting for an answer are each bounded by the client's
//   time-out (30 seconds unless the constructor says otherwise); the answer's clock starts after
//   the request is written. When it runs out the result is McpError Timeout, and the client
//   stays usable. A stop requested on the token ends the wait at once with Cancelled.
// - Thread safety: one caller at a time (McpServerConnection serialises callers).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "kavro/mcp/mcp_error.hpp"
#include "kavro/mcp/mcp_types.hpp"
#include "kavro/support/child_process.hpp"

namespace kavro::config {
struct McpServer;
}  // namespace kavro::config

namespace kavro::mcp {

inline constexpr std::chrono::milliseconds kRequestTimeout{30000};
// Longest line read from a server (64 MiB): far above any real tool result, yet a bound on what
// a server can make kavro hold.
inline constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;
inline constexpr std::string_view kProtocolVersion = "2024-11-05";

class McpClient {
 public:
  // Starts the server's program (looked up on PATH, no shell) with its arguments, this
  // process's environment plus the entry's pairs, in this process's current directory.
  // Error: Spawn with the server name and the system's text.
  [[nodiscard]] static std::expected<McpClient, McpError> spawn(
      const config::McpServer& server, std::chrono::milliseconds timeout = kRequestTimeout);
  // spawn, then "initialize" and the "notifications/initialized" notification.
  [[nodiscard]] static std::expected<McpClient, McpError> connect(
      const config::McpServer& server, std::chrono::milliseconds timeout = kRequestTimeout);

  McpClient(McpClient&& other) noexcept;
  McpClient& operator=(McpClient&& other) noexcept;
  McpClient(const McpClient&) = delete;
  McpClient& operator=(const McpClient&) = delete;
  ~McpClient();

  // Writes one message as a compact line with sorted keys. Errors: Io, Timeout, Cancelled.
  [[nodiscard]] std::expected<void, McpError> send(const nlohmann::json& message,
                                                   std::stop_token stop = {});
  // Sends a request with the next id (1, 2, 3, ...) and returns the answer's "result" (null when
  // the answer has none). Errors: those of send and read_response, Timeout after the time-out.
  [[nodiscard]] std::expected<nlohmann::json, McpError> request(std::string_view method,
                                                                nlohmann::json params,
                                                                std::stop_token stop = {});
  // Sends a notification; no id is used and nothing is read.
  [[nodiscard]] std::expected<void, McpError> notify(std::string_view method, nlohmann::json params,
                                                     std::stop_token stop = {});
  // Reads the output until the answer with `id`. Errors: Exited (the process ended or closed
  // its output), Io (also a line that is not valid UTF-8), InvalidMessage (a line that is not
  // JSON, or nested too deeply), Protocol (an error answer, a line over kMaxLineBytes),
  // Timeout (deadline), Cancelled (stop).
  [[nodiscard]] std::expected<nlohmann::json, McpError> read_response(std::uint64_t id,
                                                                      std::stop_token stop,
                                                                      support::Deadline deadline);

  // The MCP operations.
  [[nodiscard]] std::expected<nlohmann::json, McpError> initialize(std::stop_token stop = {});
  // The first page of the server's tools. A result without a "tools" array lists none; one
  // unreadable entry fails the whole list (Protocol "invalid tool definition: ...").
  [[nodiscard]] std::expected<std::vector<McpToolInfo>, McpError> list_tools(
      std::stop_token stop = {});
  // Calls a tool by its name on the server. A result that cannot be read is Protocol
  // "invalid tools/call response: ...".
  [[nodiscard]] std::expected<McpToolCallResult, McpError> call_tool(
      std::string_view name, const nlohmann::json& arguments, std::stop_token stop = {});

  [[nodiscard]] const std::string& server() const { return server_; }
  [[nodiscard]] pid_t pid() const { return child_.pid(); }
  [[nodiscard]] std::uint64_t next_id() const { return next_id_; }
  [[nodiscard]] std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  McpClient(support::ChildProcess child, std::string server, std::chrono::milliseconds timeout);

  [[nodiscard]] McpError timeout_error() const;
  [[nodiscard]] McpError process_error(const support::ProcessError& error) const;
  // The next line of output without its line feed (the rest of the output when it ends
  // without one); Exited at the end of output.
  [[nodiscard]] std::expected<std::string, McpError> read_line(std::stop_token stop,
                                                               support::Deadline deadline);
  [[nodiscard]] support::Deadline deadline_from_now() const;
  // Kills the server for good; every later send and read fails with `reason`.
  void drop(McpError reason);
  // `line_started`: the server already has the beginning of `bytes`' line.
  [[nodiscard]] std::expected<void, McpError> write_bytes(std::string_view bytes, bool line_started,
                                                          std::stop_token stop,
                                                          support::Deadline deadline);

  support::ChildProcess child_;
  std::string server_;
  std::chrono::milliseconds timeout_;
  std::uint64_t next_id_ = 1;
  // Output read but not yet taken as a line; survives a wait that gave up mid-line.
  std::string in_buffer_;
  bool out_closed_ = false;
  // The unwritten tail of a message whose write gave up; written first by the next send, so
  // the server always sees whole lines.
  std::string out_pending_;
  // Set once the server was dropped.
  std::optional<McpError> dropped_;
  // Marks the process group for the interrupt clean-up while the client lives.
  int cleanup_slot_ = -1;
};

}  // namespace kavro::mcp
