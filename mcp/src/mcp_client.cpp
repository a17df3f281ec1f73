// The JSON-RPC line client. Reading and writing go through the child's non-blocking pipes with
// poll, so every wait is bounded by the client's time-out and the caller's stop token.
#include "kavro/mcp/mcp_client.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <utility>

#include "kavro/config/mcp_config.hpp"
#include "kavro/mcp/interrupt_cleanup.hpp"
#include "kavro/support/io_error.hpp"
#include "kavro/support/json.hpp"
#include "kavro/support/utf8.hpp"
#include "kavro/version.hpp"
#include "mcp_log.hpp"

namespace kavro::mcp {
namespace {

using nlohmann::json;

// McpClient speaks line-delimited JSON-RPC to one MCP server child over its stdin and stdout
// pipes. connect spawns the child, then sends initialize and the initialized notification. request
// numbers each call with next_id_, sends it, and reads lines until the answer carrying that id,
// skipping notifications and lines with other ids. Bytes read but not yet consumed stay in
// in_buffer_, and a line whose write stopped partway keeps its tail in out_pending_. drop kills
// the child and stores a reason that later sends and reads return. Each read asks for at most
// kReadChunk bytes, into a buffer on read_line's stack.
constexpr std::size_t kReadChunk = 8192;

// nlohmann's texts start with "[json.exception.parse_error.101] "; the bracket adds nothing.
std::string json_error_text(std::string_view text) {
  // Only a text that opens with '[' and contains "] " is cut; a text without "] " is returned
  // whole, bracket included.
  if (text.starts_with('[')) {
    if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

// The unsigned case is tested first because nlohmann also reports unsigned numbers as integers. A
// negative id, a float such as 1.0 or a string such as "1" never matches, even when it reads as
// the same number.
bool is_id(const json& value, std::uint64_t id) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() == id;
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    return n >= 0 && static_cast<std::uint64_t>(n) == id;
  }
  return false;
}

}  // namespace

// spawn asks for the child to lead its own process group, so its pid is the group id.
// register_process_group returns -1 when every slot is taken; that group is then left out of the
// signal-time kill, and later unregister calls with -1 do nothing.
McpClient::McpClient(support::ChildProcess child, std::string server,
                     std::chrono::milliseconds timeout)
    : child_(std::move(child)), server_(std::move(server)), timeout_(timeout) {
  cleanup_slot_ = register_process_group(child_.pid());
}

// The slot moves to the new object and other is left at -1, so exactly one destructor unregisters
// the group.
McpClient::McpClient(McpClient&& other) noexcept
    : child_(std::move(other.child_)),
      server_(std::move(other.server_)),
      timeout_(other.timeout_),
      next_id_(other.next_id_),
      in_buffer_(std::move(other.in_buffer_)),
      out_closed_(other.out_closed_),
      out_pending_(std::move(other.out_pending_)),
      dropped_(std::move(other.dropped_)),
      cleanup_slot_(std::exchange(other.cleanup_slot_, -1)) {}

McpClient& McpClient::operator=(McpClient&& other) noexcept {
  if (this != &other) {
    // This object's own slot is released first; otherwise it would stay filled with no owner left
    // to clear it.
    unregister_process_group(std::exchange(cleanup_slot_, -1));
    child_ = std::move(other.child_);
    server_ = std::move(other.server_);
    timeout_ = other.timeout_;
    next_id_ = other.next_id_;
    in_buffer_ = std::move(other.in_buffer_);
    out_closed_ = other.out_closed_;
    out_pending_ = std::move(other.out_pending_);
    dropped_ = std::move(other.dropped_);
    cleanup_slot_ = std::exchange(other.cleanup_slot_, -1);
  }
  return *this;
}

McpClient::~McpClient() {
  // Forget the group before child_ kills and reaps it, so the id is never signalled again.
  unregister_process_group(cleanup_slot_);
}

// Both pipes are required, and a negative descriptor for either one is reported as a protocol
// error. Stderr goes to kNull, so nothing has to drain it while the server writes logs. The child
// gets its own process group, so the cleanup table can signal the whole group.
std::expected<McpClient, McpError> McpClient::spawn(const config::McpServer& server,
                                                    std::chrono::milliseconds timeout) {
  support::SpawnOptions options;
  options.program = server.command;
  options.args = server.args;
  options.env_set = server.env;
  options.stdin_mode = support::Stdio::kPipe;
  options.stdout_mode = support::Stdio::kPipe;
  options.stderr_mode = support::Stdio::kNull;
  options.own_process_group = true;
  options.kill_on_drop = true;
  options.die_with_parent = true;
  auto child = support::ChildProcess::spawn(options);
  if (!child) return std::unexpected(McpError::spawn(server.name, child.error().message()));
  if (child->stdin_fd() < 0)
    return std::unexpected(McpError::protocol(server.name, "missing stdin"));
  if (child->stdout_fd() < 0) {
    return std::unexpected(McpError::protocol(server.name, "missing stdout"));
  }
  return McpClient(std::move(*child), server.name, timeout);
}

// initialize must be answered before notifications/initialized is sent. On any failure, the error
// is returned and the partly set-up client is destroyed along with the expected that held it.
std::expected<McpClient, McpError> McpClient::connect(const config::McpServer& server,
                                                      std::chrono::milliseconds timeout) {
  auto client = spawn(server, timeout);
  if (!client) return client;
  if (auto init = client->initialize(); !init) return std::unexpected(init.error());
  if (auto sent = client->notify("notifications/initialized", json::object()); !sent) {
    return std::unexpected(sent.error());
  }
  return client;
}

support::Deadline McpClient::deadline_from_now() const {
  return support::ProcessClock::now() + timeout_;
}

// The reported time rounds up: 1500 ms gives 2 and 200 ms gives 1.
McpError McpClient::timeout_error() const {
  return McpError::timeout(
      static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::seconds>(timeout_).count()));
}

// Only time-out and cancellation keep their meaning; every other process failure becomes an I/O
// error built from its errno.
McpError McpClient::process_error(const support::ProcessError& error) const {
  switch (error.kind) {
    case support::ProcessError::Kind::kTimedOut:
      return timeout_error();
    case support::ProcessError::Kind::kCancelled:
      return McpError::cancelled();
    default:
      return McpError::io(support::os_error_text(error.errnum));
  }
}

// Emptying both buffers keeps bytes from the dead stream out of any later read or write. dropped_
// makes send and read_response fail at once with this same reason.
void McpClient::drop(McpError reason) {
  // Forget the group before it is killed and reaped, so the id is never signalled again.
  unregister_process_group(std::exchange(cleanup_slot_, -1));
  child_.kill();
  in_buffer_ = std::string();
  out_pending_.clear();
  dropped_ = std::move(reason);
}

// Serialising comes first, so a message that dump rejects, such as one holding invalid UTF-8,
// writes nothing and leaves the stream in step.
std::expected<void, McpError> McpClient::send(const json& message, std::stop_token stop) {
  if (dropped_) return std::unexpected(*dropped_);
  std::string line;
  line.reserve(128);
  try {
    line = message.dump();
  } catch (const json::exception& e) {
    return std::unexpected(McpError::invalid_message(json_error_text(e.what())));
  }
  mcp_logger(kClientTarget)->debug("MCP send server={} line={}", server_, line);
  line += '\n';

  // One deadline covers both the unfinished earlier line and the new one.
  const support::Deadline deadline = deadline_from_now();
  if (!out_pending_.empty()) {
    // Finish the line an earlier send gave up on, so the server never sees a spliced line.
    std::string pending = std::exchange(out_pending_, {});
    // If the leftover cannot be finished, its remaining tail goes back into out_pending_ and the
    // new line is not sent at all.
    if (auto r = write_bytes(pending, true, stop, deadline); !r) return r;
  }
  return write_bytes(line, false, stop, deadline);
}

// The loop writes until every byte is out. Partial writes advance done, EINTR retries, and EAGAIN
// waits for POLLOUT until stop or the deadline. For example, if 4 bytes of a 10-byte line are
// written, out_pending_ keeps the last 6; if none are written and line_started is false, nothing
// is kept.
std::expected<void, McpError> McpClient::write_bytes(std::string_view bytes, bool line_started,
                                                     std::stop_token stop,
                                                     support::Deadline deadline) {
  const int fd = child_.stdin_fd();
  std::size_t done = 0;
  const auto give_up = [&](McpError error) -> std::expected<void, McpError> {
    // A line cut short is completed by the next send; one never started is simply dropped.
    if (line_started || done > 0) out_pending_.assign(bytes.substr(done));
    return std::unexpected(std::move(error));
  };
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return give_up(McpError::io("failed to write whole buffer"));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return give_up(McpError::io(support::os_error_text(errno)));
    }
    if (auto ready = support::wait_fd(fd, POLLOUT, stop, deadline); !ready) {
      return give_up(process_error(ready.error()));
    }
  }
  return {};
}

std::expected<json, McpError> McpClient::request(std::string_view method, json params,
                                                 std::stop_token stop) {
  // The id is used up even if the send fails, so a late answer to that request can never match a
  // later one.
  const std::uint64_t id = next_id_++;
  json message = {{"jsonrpc", "2.0"},
                  {"id", id},
                  {"method", std::string(method)},
                  {"params", std::move(params)}};
  if (auto sent = send(message, stop); !sent) return std::unexpected(sent.error());
  // The read gets a fresh deadline after the send, so one request can wait up to twice timeout_ in
  // total.
  return read_response(id, stop, deadline_from_now());
}

std::expected<void, McpError> McpClient::notify(std::string_view method, json params,
                                                std::stop_token stop) {
  json message = {
      {"jsonrpc", "2.0"}, {"method", std::string(method)}, {"params", std::move(params)}};
  return send(message, stop);
}

// The method returns the next line from in_buffer_ without its '\n', reading more chunks until one
// is found. scanned resumes the search where the previous pass stopped, so each byte is checked
// for '\n' only once.
std::expected<std::string, McpError> McpClient::read_line(std::stop_token stop,
                                                          support::Deadline deadline) {
  std::array<char, kReadChunk> chunk;
  std::size_t scanned = 0;
  for (;;) {
    if (auto nl = in_buffer_.find('\n', scanned); nl != std::string::npos) {
      std::string line = in_buffer_.substr(0, nl);
      in_buffer_.erase(0, nl + 1);
      return line;
    }
    scanned = in_buffer_.size();
    // The limit is checked only after no line end was found. The message gives the size in MiB,
    // rounded down.
    if (in_buffer_.size() > kMaxLineBytes) {
      // A server that never ends its line would have kavro buffer without limit; it cannot
      // be read in step again either, so it is dropped.
      drop(McpError::protocol(
          server_, fmt::format("message longer than {} MiB without a line end; server dropped",
                               kMaxLineBytes >> 20)));
      return std::unexpected(*dropped_);
    }
    // At end of file, an unterminated remainder is returned once as a final line; the next call,
    // finding the buffer empty, reports that the server exited.
    if (out_closed_) {
      if (in_buffer_.empty()) return std::unexpected(McpError::exited(server_));
      return std::exchange(in_buffer_, {});
    }
    auto n = support::read_some(child_.stdout_fd(), chunk, stop, deadline);
    if (!n) return std::unexpected(process_error(n.error()));
    if (*n == 0) {
      out_closed_ = true;
    } else {
      in_buffer_.append(chunk.data(), *n);
    }
  }
}

// The child is polled before each line. Once try_wait reports that it ended, the wait stops with
// exited, whatever is still left in in_buffer_.
std::expected<json, McpError> McpClient::read_response(std::uint64_t id, std::stop_token stop,
                                                       support::Deadline deadline) {
  auto logger = mcp_logger(kClientTarget);
  if (dropped_) return std::unexpected(*dropped_);
  for (;;) {
    auto exited = child_.try_wait();
    if (!exited) return std::unexpected(McpError::io(exited.error().message()));
    if (*exited) return std::unexpected(McpError::exited(server_));

    auto line = read_line(stop, deadline);
    if (!line) return std::unexpected(line.error());
    // An invalid line ends the request with an I/O error instead of being skipped; validation runs
    // on the raw line before trimming.
    if (!support::is_valid_utf8(*line)) {
      return std::unexpected(McpError::io("stream did not contain valid UTF-8"));
    }
    const std::string_view trimmed = support::trim(*line);
    if (trimmed.empty()) continue;

    // A line that fails to parse ends the request, while a well-formed line with the wrong id is
    // only logged and skipped.
    auto parsed = support::parse_json(trimmed);
    if (!parsed) return std::unexpected(McpError::invalid_message(json_error_text(parsed.error())));
    json value = std::move(*parsed);
    const bool is_object = value.is_object();
    const bool has_method = is_object && value.contains("method");
    const bool has_id = is_object && value.contains("id");
    if (has_method && !has_id) {
      logger->debug("MCP notification server={} line={}", server_, *line);
      continue;
    }
    // A message with a method is a request from the server, never our answer, even when its
    // id happens to equal ours (the two sides number their requests independently).
    if (!has_id || has_method || !is_id(value["id"], id)) {
      logger->warn("unexpected MCP response id server={} line={}", server_, *line);
      continue;
    }
    // "error" wins when both "error" and "result" are present. Its message is used only when it is
    // a string; a numeric message or an error object without one gives "unknown error".
    if (auto error = value.find("error"); error != value.end()) {
      std::string message = "unknown error";
      if (error->is_object()) {
        if (auto text = error->find("message"); text != error->end() && text->is_string()) {
          message = text->get<std::string>();
        }
      }
      return std::unexpected(McpError::protocol(server_, std::move(message)));
    }
    if (auto result = value.find("result"); result != value.end()) return std::move(*result);
    // An answer with neither member yields JSON null; for example, list_tools then returns an
    // empty list.
    return json();
  }
}

// The server's answer is only logged; neither its protocol version nor its capabilities are
// checked.
std::expected<json, McpError> McpClient::initialize(std::stop_token stop) {
  json params = {{"capabilities", json::object()},
                 {"clientInfo", {{"name", "kavro"}, {"version", kVersion}}},
                 {"protocolVersion", kProtocolVersion}};
  auto result = request("initialize", std::move(params), stop);
  if (result) {
    mcp_logger(kClientTarget)
        ->debug("MCP initialize complete server={} result={}", server_,
                support::json_dump(*result));
  }
  return result;
}

// A result that is not an object, or one with no array under "tools", gives an empty list, but a
// single malformed entry fails the whole call.
std::expected<std::vector<McpToolInfo>, McpError> McpClient::list_tools(std::stop_token stop) {
  auto result = request("tools/list", json::object(), stop);
  if (!result) return std::unexpected(result.error());
  std::vector<McpToolInfo> tools;
  if (!result->is_object()) return tools;
  auto list = result->find("tools");
  if (list == result->end() || !list->is_array()) return tools;
  for (const json& entry : *list) {
    auto tool = McpToolInfo::from_value(entry);
    if (!tool) {
      return std::unexpected(
          McpError::protocol(server_, fmt::format("invalid tool definition: {}", tool.error())));
    }
    tools.push_back(std::move(*tool));
  }
  return tools;
}

// The answer must parse as a McpToolCallResult; otherwise the failure is reported as a protocol
// error naming this server.
std::expected<McpToolCallResult, McpError> McpClient::call_tool(std::string_view name,
                                                                const json& arguments,
                                                                std::stop_token stop) {
  auto result =
      request("tools/call", {{"arguments", arguments}, {"name", std::string(name)}}, stop);
  if (!result) return std::unexpected(result.error());
  auto parsed = McpToolCallResult::from_value(*result);
  if (!parsed) {
    return std::unexpected(McpError::protocol(
        server_, fmt::format("invalid tools/call response: {}", parsed.error())));
  }
  return std::move(*parsed);
}

}  // namespace kavro::mcp
