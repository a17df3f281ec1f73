// The command line of `kavro`: the parsed record `Cli` and its subcommands.
//
// `Cli::parse` does no I/O: help, version and usage errors come back as a `ParseExit` with the
// text for each stream and the exit status (0 for help and version, 2 for usage errors), so the
// caller prints them and ends, and tests can inspect every outcome.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace kavro::cli {

inline constexpr std::string_view kAbout = "Kavro ai-coding agent";

enum class ConfigCommand { kShow, kInit };

struct SessionList {
  std::size_t limit = 20;
  bool operator==(const SessionList&) const = default;
};
struct SessionDelete {
  std::string id;
  bool operator==(const SessionDelete&) const = default;
};
struct SessionExport {
  std::string id;
  std::string format = "jsonl";
  bool operator==(const SessionExport&) const = default;
};
using SessionCommand = std::variant<SessionList, SessionDelete, SessionExport>;

struct McpList {
  bool operator==(const McpList&) const = default;
};
struct McpInit {
  bool operator==(const McpInit&) const = default;
};
struct McpAdd {
  std::string name;
  std::vector<std::string> command;  // the server program and its arguments; may be empty
  bool operator==(const McpAdd&) const = default;
};
using McpCommand = std::variant<McpList, McpInit, McpAdd>;

struct VersionCommand {
  bool operator==(const VersionCommand&) const = default;
};

using CliCommand = std::variant<ConfigCommand, SessionCommand, McpCommand, VersionCommand>;

// Help, version or a usage error: what to print where, and the exit status.
struct ParseExit {
  int status = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

struct Cli {
  std::optional<std::string> prompt;
  bool print = false;
  bool continue_ = false;  // -c/--continue
  std::optional<std::string> resume;
  bool yes = false;
  bool no_tui = false;
  std::optional<std::filesystem::path> cwd;
  std::optional<std::string> model;
  std::optional<std::string> provider;
  std::optional<std::string> language;
  bool verbose = false;
  std::optional<CliCommand> command;

  // `args` are the process arguments without the program path.
  [[nodiscard]] static std::expected<Cli, ParseExit> parse(std::span<const std::string> args);
  [[nodiscard]] static std::expected<Cli, ParseExit> parse(int argc, const char* const* argv);
};

// Before parsing: false when the words could select a subcommand or ask for help or the
// version, so a run that will talk to a model can start loading the HTTP library at once. A
// wrong true (help asked for inside grouped short flags such as "-yh", or a usage error) only
// costs a load that is waited for; a wrong false only starts the load after parsing.
[[nodiscard]] bool may_be_a_run(std::span<const char* const> args);

}  // namespace kavro::cli
