// Display texts of tool failures: these are what the model reads for a failed call.
#include <fmt/format.h>

#include "kavro/support/debug_quote.hpp"
#include "kavro/support/io_error.hpp"
#include "kavro/tools/tool.hpp"

namespace kavro::tools {

ToolError ToolError::invalid_args(std::string text) {
  return {Kind::InvalidArgs, {}, std::move(text)};
}
ToolError ToolError::path_not_allowed(std::string path) {
  return {Kind::PathNotAllowed, {}, std::move(path)};
}
ToolError ToolError::denied() { return {Kind::Denied, {}, {}}; }
ToolError ToolError::io(std::string text) { return {Kind::Io, {}, std::move(text)}; }
ToolError ToolError::io(const std::error_code& ec) { return io(support::os_error_text(ec)); }
ToolError ToolError::io_errno(int errnum) { return io(support::os_error_text(errnum)); }
ToolError ToolError::failed(std::string name, std::string message) {
  return {Kind::Failed, std::move(name), std::move(message)};
}
ToolError ToolError::json(std::string text) { return {Kind::Json, {}, std::move(text)}; }

std::string ToolError::message() const {
  switch (kind_) {
    case Kind::InvalidArgs:
      return fmt::format("invalid arguments: {}", text_);
    case Kind::PathNotAllowed:
      return fmt::format("path not allowed: {}", text_);
    case Kind::Denied:
      return "tool execution denied by user";
    case Kind::Io:
      return fmt::format("IO error: {}", text_);
    case Kind::Failed:
      return fmt::format("tool {} failed: {}", name_, text_);
    case Kind::Json:
      return fmt::format("JSON error: {}", text_);
  }
  return {};
}

std::vector<std::string> ToolError::causes() const {
  if (kind_ == Kind::Io || kind_ == Kind::Json) return {text_};
  return {};
}

std::string ToolError::debug_string() const {
  switch (kind_) {
    case Kind::InvalidArgs:
      return "InvalidArgs(" + support::debug_quote(text_) + ")";
    case Kind::PathNotAllowed:
      return "PathNotAllowed(" + support::debug_quote(text_) + ")";
    case Kind::Denied:
      return "Denied";
    case Kind::Io:
      return "Io(" + support::debug_quote(text_) + ")";
    case Kind::Failed:
      return "Failed { name: " + support::debug_quote(name_) +
             ", message: " + support::debug_quote(text_) + " }";
    case Kind::Json:
      return "Json(" + support::debug_quote(text_) + ")";
  }
  return {};
}

}  // namespace kavro::tools
