// `mcp list|init|add`: the user's MCP server file.
#include <fmt/format.h>

#include <algorithm>

#include "kavro/cli/commands.hpp"
#include "kavro/cli/error_report.hpp"
#include "kavro/config/mcp_config.hpp"
#include "kavro/support/debug_quote.hpp"

namespace kavro::cli {
namespace {

// A load failure is returned as it is, with no added context.
Status list() {
  auto loaded = config::McpConfig::load();
  if (!loaded) return std::unexpected(to_error(loaded.error()));
  // With no servers, a hint naming the config file's path is printed instead of an empty list.
  if (loaded->servers.empty()) {
    return print_out(fmt::format("No MCP servers configured.\nRun `kavro mcp init` or edit {}\n",
                                 config::McpConfig::path().string()));
  }
  std::string out;
  // Each server gives one line: name, two spaces, command, then the arguments in brackets, each
  // passed through debug_quote and joined by ", ".
  for (const auto& server : loaded->servers) {
    std::string args;
    for (const auto& arg : server.args) {
      if (!args.empty()) args += ", ";
      args += support::debug_quote(arg);
    }
    out += fmt::format("{}  {} [{}]\n", server.name, server.command, args);
  }
  return print_out(out);
}

Status init() {
  auto written = config::McpConfig::init_file();
  if (!written) return std::unexpected(to_error(written.error()));
  // created says whether init_file wrote a new file or found one already there.
  const auto& [path, created] = *written;
  if (created) return print_out(fmt::format("Created MCP config at {}\n", path.string()));
  return print_out(fmt::format("MCP config already exists at {}\n", path.string()));
}

Status add(const McpAdd& command) {
  // command.command holds the program followed by its arguments; an empty one gets the usage text
  // before anything is loaded.
  if (command.command.empty()) {
    return std::unexpected(support::Error("usage: kavro mcp add <name> -- <command> [args...]"));
  }
  auto loaded = config::McpConfig::load();
  if (!loaded) return std::unexpected(to_error(loaded.error()));
  // Names are compared exactly, so a server whose name is already taken is refused and the file is
  // left unchanged.
  const bool exists = std::any_of(loaded->servers.begin(), loaded->servers.end(),
                                  [&](const auto& s) { return s.name == command.name; });
  if (exists) {
    return std::unexpected(
        support::Error(fmt::format("MCP server `{}` already exists", command.name)));
  }
  // The first element becomes the command and the rest the arguments: ["npx", "-y", "srv"] gives
  // command npx and args ["-y", "srv"].
  loaded->servers.push_back(config::McpServer{
      command.name,
      command.command.front(),
      std::vector<std::string>(command.command.begin() + 1, command.command.end()),
      {}});
  // Success is printed only after the save has worked.
  if (auto saved = loaded->save(); !saved) return std::unexpected(to_error(saved.error()));
  return print_out(fmt::format("Added MCP server `{}`\n", command.name));
}

}  // namespace

// Any alternative other than McpList and McpInit goes to add.
Status mcp_command(McpCommand command) {
  return std::visit(
      [](const auto& c) -> Status {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, McpList>) {
          return list();
        } else if constexpr (std::is_same_v<T, McpInit>) {
          return init();
        } else {
          return add(c);
        }
      },
      command);
}

}  // namespace kavro::cli
