// The one error type of the configuration subsystem: kinds with fixed messages, so the
// producers only pick the kind and its field values. Owns all its data; may outlive the
// operation that made it and move to another thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "kavro/config/read_error.hpp"

namespace kavro::config {

class ConfigError {
 public:
  enum class Kind {
    kLoad,
    kSerialize,
    kWrite,
    kRead,
    kMcpParse,
    kCreateDir,
    kInvalidLanguage,
    kInvalidCompactionThreshold,
    kMissingApiKey,
    kHookFailed,
    // A stop cut a hook's wait short; the turn ends on it and shows its own text.
    kCancelled,
  };

  // The layered reader's errors (at least one; several when more than one layer failed).
  [[nodiscard]] static ConfigError load(std::vector<ReadError> errors);
  [[nodiscard]] static ConfigError load(ReadError error);
  // The TOML writer's message.
  [[nodiscard]] static ConfigError serialize(std::string writer_message);
  // `source` is the system error's text, e.g. "Permission denied (os error 13)"; the
  // std::error_code forms render it with support::os_error_text.
  [[nodiscard]] static ConfigError write(std::filesystem::path path, std::string source);
  [[nodiscard]] static ConfigError write(std::filesystem::path path, std::error_code ec);
  [[nodiscard]] static ConfigError read(std::filesystem::path path, std::string source);
  [[nodiscard]] static ConfigError read(std::filesystem::path path, std::error_code ec);
  [[nodiscard]] static ConfigError create_dir(std::filesystem::path path, std::string source);
  [[nodiscard]] static ConfigError create_dir(std::filesystem::path path, std::error_code ec);
  // A finished parser or writer message, shown unchanged.
  [[nodiscard]] static ConfigError mcp_parse(std::string text);
  [[nodiscard]] static ConfigError invalid_language(std::string language);
  [[nodiscard]] static ConfigError invalid_compaction_threshold(float threshold);
  [[nodiscard]] static ConfigError missing_api_key(std::string env);
  // `code` is the exit code, or nullopt when a signal ended the hook.
  [[nodiscard]] static ConfigError hook_failed(std::string command, std::optional<int> code);
  // "hook cancelled"
  [[nodiscard]] static ConfigError cancelled();

  [[nodiscard]] bool is_cancelled() const noexcept { return kind_ == Kind::kCancelled; }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }

  // The fixed display text of the kind, e.g. "failed to read /x: Permission denied (os error 13)".
  [[nodiscard]] std::string message() const;
  // The chain beneath the message, outermost first: the system error of kWrite, kRead and
  // kCreateDir, the writer's message of kSerialize; empty for every other kind.
  [[nodiscard]] std::vector<std::string> causes() const;
  // The debug form every error of the system has (variant name, then its fields), kept though
  // no code path prints it yet. Diagnostics only; no caller may depend on its form.
  [[nodiscard]] std::string debug_string() const;

  // Field access; each meaningful only for the kinds that carry it.
  [[nodiscard]] const std::vector<ReadError>& read_errors() const noexcept { return read_errors_; }
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  // kWrite/kRead/kCreateDir: system error text; kSerialize/kMcpParse: the held message.
  [[nodiscard]] const std::string& source() const noexcept { return text_; }
  [[nodiscard]] const std::string& language() const noexcept { return text_; }
  [[nodiscard]] float threshold() const noexcept { return threshold_; }
  [[nodiscard]] const std::string& env() const noexcept { return text_; }
  [[nodiscard]] const std::string& command() const noexcept { return text_; }
  [[nodiscard]] std::optional<int> code() const noexcept { return code_; }

 private:
  explicit ConfigError(Kind kind) : kind_(kind) {}
  // A failed file operation of `kind` on `path`, with the system's reason.
  ConfigError(Kind kind, std::filesystem::path path, std::string source)
      : kind_(kind), path_(std::move(path)), text_(std::move(source)) {}

  Kind kind_;
  std::vector<ReadError> read_errors_;
  std::filesystem::path path_;
  std::string text_;
  float threshold_ = 0.0f;
  std::optional<int> code_;
};

}  // namespace kavro::config
