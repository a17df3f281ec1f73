// Fixed messages of the configuration errors.
#include "kavro/config/config_error.hpp"

#include <fmt/format.h>

#include "kavro/support/debug_quote.hpp"
#include "kavro/support/float_text.hpp"
#include "kavro/support/io_error.hpp"
#include "kavro/support/utf8.hpp"

namespace kavro::config {
namespace {

// Paths can hold bytes that are not UTF-8, so messages convert them lossily; debug_string quotes
// the native bytes instead.
std::string path_text(const std::filesystem::path& path) {
  return support::to_utf8_lossy(path.native());
}

}  // namespace

// kLoad is the one kind whose detail lives in read_errors_ rather than text_. Both message and
// debug_string render that list through render_read_errors.
ConfigError ConfigError::load(std::vector<ReadError> errors) {
  ConfigError e(Kind::kLoad);
  e.read_errors_ = std::move(errors);
  return e;
}

// A single read error becomes a one-element list, so both overloads produce the same kLoad shape.
ConfigError ConfigError::load(ReadError error) {
  std::vector<ReadError> errors;
  errors.push_back(std::move(error));
  return load(std::move(errors));
}

ConfigError ConfigError::serialize(std::string writer_message) {
  ConfigError e(Kind::kSerialize);
  e.text_ = std::move(writer_message);
  return e;
}

// kWrite, kRead and kCreateDir keep the path next to the underlying error text. Each error_code
// overload first turns the code into the system's text, so both overloads store a string source.
ConfigError ConfigError::write(std::filesystem::path path, std::string source) {
  return {Kind::kWrite, std::move(path), std::move(source)};
}

ConfigError ConfigError::write(std::filesystem::path path, std::error_code ec) {
  return write(std::move(path), support::os_error_text(ec));
}

ConfigError ConfigError::read(std::filesystem::path path, std::string source) {
  return {Kind::kRead, std::move(path), std::move(source)};
}

ConfigError ConfigError::read(std::filesystem::path path, std::error_code ec) {
  return read(std::move(path), support::os_error_text(ec));
}

ConfigError ConfigError::create_dir(std::filesystem::path path, std::string source) {
  return {Kind::kCreateDir, std::move(path), std::move(source)};
}

ConfigError ConfigError::create_dir(std::filesystem::path path, std::error_code ec) {
  return create_dir(std::move(path), support::os_error_text(ec));
}

ConfigError ConfigError::mcp_parse(std::string text) {
  ConfigError e(Kind::kMcpParse);
  e.text_ = std::move(text);
  return e;
}

ConfigError ConfigError::invalid_language(std::string language) {
  ConfigError e(Kind::kInvalidLanguage);
  e.text_ = std::move(language);
  return e;
}

// The threshold is stored unchecked. message and debug_string render it with format_float_display,
// so a NaN or infinite value still prints as text.
ConfigError ConfigError::invalid_compaction_threshold(float threshold) {
  ConfigError e(Kind::kInvalidCompactionThreshold);
  e.threshold_ = threshold;
  return e;
}

// text_ holds the name of the environment variable that was looked up, which the message tells the
// user to set.
ConfigError ConfigError::missing_api_key(std::string env) {
  ConfigError e(Kind::kMissingApiKey);
  e.text_ = std::move(env);
  return e;
}

// The exit code is optional. A present code is rendered as "Some(2)" for exit status 2 and an
// absent one as "None", in both message and debug_string.
ConfigError ConfigError::hook_failed(std::string command, std::optional<int> code) {
  ConfigError e(Kind::kHookFailed);
  e.text_ = std::move(command);
  e.code_ = code;
  return e;
}

ConfigError ConfigError::cancelled() { return ConfigError(Kind::kCancelled); }

// text_ means a different thing per kind: writer text, system error text, language, variable name
// or command. Each case below labels it accordingly.
std::string ConfigError::message() const {
  switch (kind_) {
    case Kind::kLoad:
      return "failed to load configuration: " + render_read_errors(read_errors_);
    case Kind::kSerialize:
      return "failed to serialize configuration: " + text_;
    case Kind::kWrite:
      return fmt::format("failed to write configuration to {}: {}", path_text(path_), text_);
    case Kind::kRead:
      return fmt::format("failed to read {}: {}", path_text(path_), text_);
    case Kind::kMcpParse:
      return "failed to parse MCP configuration: " + text_;
    case Kind::kCreateDir:
      return fmt::format("failed to create configuration directory {}: {}", path_text(path_),
                         text_);
    case Kind::kInvalidLanguage:
      // The two names listed are the only languages the loader accepts after applying overrides.
      return fmt::format("invalid language {}: expected zh-CN or en-US", text_);
    case Kind::kInvalidCompactionThreshold:
      return fmt::format(
          "invalid agent.compaction_threshold {}: expected a value between 0.0 and 1.0",
          support::format_float_display(threshold_));
    case Kind::kMissingApiKey:
      return fmt::format("missing API key: set {} or configure providers.*.api_key", text_);
    case Kind::kHookFailed:
      return fmt::format("plugin hook failed: `{}` (exit {})", text_,
                         code_ ? fmt::format("Some({})", *code_) : std::string("None"));
    case Kind::kCancelled:
      return "hook cancelled";
  }
  // This is reached only for a kind outside the enumerators, and gives an empty message.
  return {};
}

// Only kinds whose text_ is an underlying failure's text report it as a cause. The other kinds
// state everything in message, and kLoad's read errors are not repeated here.
std::vector<std::string> ConfigError::causes() const {
  switch (kind_) {
    case Kind::kWrite:
    case Kind::kRead:
    case Kind::kCreateDir:
    case Kind::kSerialize:
      return {text_};
    default:
      return {};
  }
}

// This is a structured form that names the kind and passes each text field through debug_quote.
// Unlike message, it shows the path's native bytes and leaves the threshold unquoted.
std::string ConfigError::debug_string() const {
  switch (kind_) {
    case Kind::kLoad:
      return "Load(" + support::debug_quote(render_read_errors(read_errors_)) + ")";
    case Kind::kSerialize:
      return "Serialize(" + support::debug_quote(text_) + ")";
    case Kind::kWrite:
      return fmt::format("Write {{ path: {}, source: {} }}", support::debug_quote(path_.native()),
                         support::debug_quote(text_));
    case Kind::kRead:
      return fmt::format("Read {{ path: {}, source: {} }}", support::debug_quote(path_.native()),
                         support::debug_quote(text_));
    case Kind::kMcpParse:
      return "McpParse(" + support::debug_quote(text_) + ")";
    case Kind::kCreateDir:
      return fmt::format("CreateDir {{ path: {}, source: {} }}",
                         support::debug_quote(path_.native()), support::debug_quote(text_));
    case Kind::kInvalidLanguage:
      return "InvalidLanguage { language: " + support::debug_quote(text_) + " }";
    case Kind::kInvalidCompactionThreshold:
      return "InvalidCompactionThreshold { threshold: " +
             support::format_float_display(threshold_) + " }";
    case Kind::kMissingApiKey:
      return "MissingApiKey { env: " + support::debug_quote(text_) + " }";
    case Kind::kHookFailed:
      return fmt::format("HookFailed {{ command: {}, code: {} }}", support::debug_quote(text_),
                         code_ ? fmt::format("Some({})", *code_) : std::string("None"));
    case Kind::kCancelled:
      return "Cancelled";
  }
  return {};
}

}  // namespace kavro::config
