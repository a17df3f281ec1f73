// Display texts of tool failures: these are what the model reads for a failed call.
#include <fmt/format.h>

#include "kavro/support/debug_quote.hpp"
#include "kavro/support/io_error.hpp"
#include "kavro/tools/tool.hpp"

namespace kavro::tools {

// Each factory fills the kind, the name and the text; only failed() sets the name, and denied()
// and cancelled() carry no text, so their messages are fixed strings.
ToolError ToolError::invalid_args(std::string text) {
  return {Kind::kInvalidArgs, {}, std::move(text)};
}
ToolError ToolError::path_not_allowed(std::string path) {
  return {Kind::kPathNotAllowed, {}, std::move(path)};
}
ToolError ToolError::denied() { return {Kind::kDenied, {}, {}}; }
ToolError ToolError::io(std::string text) { return {Kind::kIo, {}, std::move(text)}; }
// The error code is turned into text by support::os_error_text and then goes through io(text), so
// message() gives "IO error: " followed by that text; io_errno does the same for a raw errno
// value.
ToolError ToolError::io(const std::error_code& ec) { return io(support::os_error_text(ec)); }
ToolError ToolError::io_errno(int errnum) { return io(support::os_error_text(errnum)); }
ToolError ToolError::failed(std::string name, std::string message) {
  return {Kind::kFailed, std::move(name), std::move(message)};
}
ToolError ToolError::json(std::string text) { return {Kind::kJson, {}, std::move(text)}; }
ToolError ToolError::cancelled() { return {Kind::kCancelled, {}, {}}; }

// Each kind puts its own fixed prefix before text_; kFailed also puts the tool name in, e.g.
// failed("grep", "bad") reads "tool grep failed: bad".
std::string ToolError::message() const {
  switch (kind_) {
    case Kind::kInvalidArgs:
      return fmt::format("invalid arguments: {}", text_);
    case Kind::kPathNotAllowed:
      return fmt::format("path not allowed: {}", text_);
    case Kind::kDenied:
      return "tool execution denied by user";
    case Kind::kIo:
      return fmt::format("IO error: {}", text_);
    case Kind::kFailed:
      return fmt::format("tool {} failed: {}", name_, text_);
    case Kind::kJson:
      return fmt::format("JSON error: {}", text_);
    case Kind::kCancelled:
      return "tool call cancelled";
  }
  // Reached only if kind_ holds a value that none of the cases match; the result is then an empty
  // string.
  return {};
}

// Only Io and Json give their text back as the single cause; every other kind gives none.
std::vector<std::string> ToolError::causes() const {
  if (kind_ == Kind::kIo || kind_ == Kind::kJson) return {text_};
  return {};
}

// Quotes every stored string through debug_quote, e.g. "InvalidArgs(" plus the quoted text plus
// ")", or "Failed { name: …, message: … }" with both strings quoted.
std::string ToolError::debug_string() const {
  switch (kind_) {
    case Kind::kInvalidArgs:
      return "InvalidArgs(" + support::debug_quote(text_) + ")";
    case Kind::kPathNotAllowed:
      return "PathNotAllowed(" + support::debug_quote(text_) + ")";
    case Kind::kDenied:
      return "Denied";
    case Kind::kIo:
      return "Io(" + support::debug_quote(text_) + ")";
    case Kind::kFailed:
      return "Failed { name: " + support::debug_quote(name_) +
             ", message: " + support::debug_quote(text_) + " }";
    case Kind::kJson:
      return "Json(" + support::debug_quote(text_) + ")";
    case Kind::kCancelled:
      return "Cancelled";
  }
  return {};
}

}  // namespace kavro::tools
