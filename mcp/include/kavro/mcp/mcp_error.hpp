// The one error type of the MCP client: everything that can go wrong between kavro and an MCP
// server, rendered as a single fixed line. Tool calls turn it into tool text, start-up logs it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kavro::mcp {

struct McpError {
  enum class Kind {
    kSpawn,           // the process could not be started: server, detail = system error text
    kExited,          // the process ended or closed its output: server
    kIo,              // a read or write failed: detail = system error text
    kInvalidMessage,  // a line was not JSON: detail = reader's text
    kProtocol,        // an error answer or a malformed result: server, detail = message
    kTimeout,         // no answer in time: seconds
    kCancelled,       // the caller's stop token fired while the request was in flight
  };

  Kind kind = Kind::kIo;
  std::string server;
  std::string detail;
  std::uint64_t seconds = 0;

  [[nodiscard]] static McpError spawn(std::string server, std::string os_text);
  [[nodiscard]] static McpError exited(std::string server);
  [[nodiscard]] static McpError io(std::string os_text);
  [[nodiscard]] static McpError invalid_message(std::string json_text);
  [[nodiscard]] static McpError protocol(std::string server, std::string message);
  [[nodiscard]] static McpError timeout(std::uint64_t seconds);
  [[nodiscard]] static McpError cancelled();
  [[nodiscard]] bool is_cancelled() const noexcept { return kind == Kind::kCancelled; }

  [[nodiscard]] std::string message() const;
  // The texts already sit inside message(); there is no deeper chain.
  [[nodiscard]] std::vector<std::string> causes() const { return {}; }
};

}  // namespace kavro::mcp
