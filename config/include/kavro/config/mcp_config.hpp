// The user's list of MCP servers, "~/.config/kavro/mcp-servers.toml" under HOME (whatever the
// XDG variables say): reading it, creating it from its template and saving a changed list.
//
// Nothing is cached: the path is computed and the file read anew at every call. All functions
// run on the caller's thread and take no lock; nothing guards the file against another
// process writing it at the same time.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "kavro/config/config_error.hpp"

namespace kavro::config {

struct McpServer {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  // Environment variables for the server, name then value, in file order.
  std::vector<std::pair<std::string, std::string>> env;

  bool operator==(const McpServer&) const = default;
};

struct McpConfig {
  // In file order; names are neither required to be unique nor to be non-empty here.
  std::vector<McpServer> servers;

  // expand_home("~/.config/kavro/mcp-servers.toml"): relative (under a folder named "~")
  // when HOME is unset.
  [[nodiscard]] static std::filesystem::path path();

  // No regular file at the path: no servers, and nothing is created. kRead when the file
  // cannot be read or is not UTF-8; kMcpParse (with the position of the fault where known)
  // when it is not TOML or any server is malformed: no partial list is ever returned.
  [[nodiscard]] static std::expected<McpConfig, ConfigError> load();

  // Writes the template unless a regular file is already there (then nothing is written and
  // the flag is false). kCreateDir for the parent folder, kWrite for the file.
  [[nodiscard]] static std::expected<std::pair<std::filesystem::path, bool>, ConfigError>
  init_file();

  // Writes this list as the whole new file (comments and unknown keys of the old file are not
  // kept). The old file is replaced in one step, through a temporary file in the same folder,
  // so a failure leaves it as it was; a symbolic link at the path stays a link and its target
  // is replaced. kCreateDir for the parent folder, kWrite with the file's path otherwise.
  [[nodiscard]] std::expected<void, ConfigError> save() const;

  bool operator==(const McpConfig&) const = default;
};

}  // namespace kavro::config
