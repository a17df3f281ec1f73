// The contract every callable tool meets (built-in tools, MCP tools, the task tool), the
// result or error a call produces, and the context each call may use.
//
// Tools run synchronously on the thread that drives the turn. A call that can wait (a child
// process, a server answer) watches the std::stop_token it is given and returns promptly once
// a stop is requested with ToolError::cancelled(); a call that finished returns its result
// even when a stop came meanwhile, and its caller keeps it.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <system_error>
#include <vector>

namespace kavro::config {
struct LoadedConfig;
}  // namespace kavro::config

namespace kavro::tools {

class Approver;

// The result of a call that ran. is_error marks a call that ran but reports a failure in its
// text (a shell command's unsuccessful exit, an MCP result its server marks as failed).
struct ToolOutput {
  std::string content;
  bool is_error = false;

  friend bool operator==(const ToolOutput&, const ToolOutput&) = default;
};

// The failure of a tool call. message() is exactly what the model receives as the result.
class ToolError {
 public:
  enum class Kind { kInvalidArgs, kPathNotAllowed, kDenied, kIo, kFailed, kJson, kCancelled };

  // "invalid arguments: {text}"
  [[nodiscard]] static ToolError invalid_args(std::string text);
  // "path not allowed: {path}" with the path as the caller wrote it.
  [[nodiscard]] static ToolError path_not_allowed(std::string path);
  // "tool execution denied by user"
  [[nodiscard]] static ToolError denied();
  // "IO error: {text}" where text is the I/O error's own description.
  [[nodiscard]] static ToolError io(std::string text);
  [[nodiscard]] static ToolError io(const std::error_code& ec);
  [[nodiscard]] static ToolError io_errno(int errnum);
  // "tool {name} failed: {message}"
  [[nodiscard]] static ToolError failed(std::string name, std::string message);
  // "JSON error: {text}"
  [[nodiscard]] static ToolError json(std::string text);
  // "tool call cancelled": a stop cut the call (or its approval) short. The turn ends on it,
  // so the model never reads this text.
  [[nodiscard]] static ToolError cancelled();

  [[nodiscard]] bool is_cancelled() const noexcept { return kind_ == Kind::kCancelled; }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The payload: the text of InvalidArgs, PathNotAllowed, Io and Json, the message of Failed.
  [[nodiscard]] const std::string& text() const { return text_; }
  // The tool name of Failed; empty otherwise.
  [[nodiscard]] const std::string& name() const { return name_; }

  [[nodiscard]] std::string message() const;
  // Io and Json carry their inner error as the one cause; the other kinds have none.
  [[nodiscard]] std::vector<std::string> causes() const;
  // Variant name and payload, for logs: Failed { name: "edit", message: "..." }. The debug
  // form every error of the system has, kept though no code path prints it yet.
  [[nodiscard]] std::string debug_string() const;

  friend bool operator==(const ToolError&, const ToolError&) = default;

 private:
  ToolError(Kind kind, std::string name, std::string text)
      : kind_(kind), name_(std::move(name)), text_(std::move(text)) {}

  Kind kind_;
  std::string name_;
  std::string text_;
};

// What every call may use. Built once per run and shared by value-copy: copies share the
// configuration and the approver.
struct ToolContext {
  // Root of path resolution and searches, and the current directory of shell commands.
  std::filesystem::path workspace;
  // Read-only, shared with the rest of the run; read_skill discovers skills through it.
  std::shared_ptr<const config::LoadedConfig> config;
  // Asked by ToolRegistry::execute before a tool whose requires_approval() is true runs.
  std::shared_ptr<Approver> approver;
};

// A callable tool. Objects are owned by a ToolRegistry and only read after construction, so
// every member must be safe to call from any thread. Tools read the keys they need from the
// arguments and report missing or mistyped ones themselves; they do not validate against
// their own schema.
class Tool {
 public:
  virtual ~Tool() = default;

  // Fixed for the object: the name the model calls it by.
  [[nodiscard]] virtual std::string name() const = 0;
  [[nodiscard]] virtual std::string description() const = 0;
  // A JSON Schema object describing the arguments; built anew on every call.
  [[nodiscard]] virtual nlohmann::json parameters() const = 0;
  // True: ToolRegistry::execute asks the context's approver before running the call.
  [[nodiscard]] virtual bool requires_approval() const = 0;
  // Runs one call. `args` are the parsed JSON arguments (any JSON value; a non-object has no
  // keys). Blocks the calling thread; waits return early once `stop` is requested.
  [[nodiscard]] virtual std::expected<ToolOutput, ToolError> execute(
      const nlohmann::json& args, const ToolContext& ctx, std::stop_token stop) const = 0;
};

}  // namespace kavro::tools
