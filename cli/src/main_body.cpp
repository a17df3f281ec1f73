// The main body: start-up order, dispatch and the exit status.
#include "kavro/cli/main_body.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "kavro/cli/commands.hpp"
#include "kavro/cli/error_report.hpp"
#include "kavro/cli/logging.hpp"
#include "kavro/cli/output.hpp"
#include "kavro/cli/run.hpp"
#include "kavro/config/config.hpp"
#include "kavro/support/io_error.hpp"
#include "kavro/support/overloaded.hpp"
#include "kavro/texts/ui_text.hpp"
#include "kavro/version.hpp"

namespace kavro::cli {
namespace {

Status dispatch(const CliCommand& command, const config::LoadedConfig& loaded) {
  return std::visit(
      support::Overloaded{
          [&](ConfigCommand c) {
            return c == ConfigCommand::kInit ? config_init() : config_show(loaded);
          },
          [](const SessionCommand& c) { return session_command(c); },
          [](const McpCommand& c) { return mcp_command(c); },
          [](VersionCommand) { return print_out(fmt::format("kavro {}\n", kVersion)); },
      },
      command);
}

// A run whose --cwd is missing or a file would only show it later, as tool errors that name no
// path (and `write` would create the folder), so a run refuses it before anything else runs.
// Subcommands never act on the workspace and load the configuration with the path as given.
std::expected<void, support::Error> check_working_directory(
    const std::optional<std::filesystem::path>& cwd) {
  if (!cwd) return {};
  struct stat st {};
  if (::stat(cwd->c_str(), &st) != 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) {
      return std::unexpected(
          support::Error(fmt::format("working directory '{}' does not exist", cwd->string())));
    }
    return std::unexpected(
        support::Error(support::os_error_text(error))
            .context(fmt::format("cannot use working directory '{}'", cwd->string())));
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(
        support::Error(fmt::format("working directory '{}' is not a directory", cwd->string())));
  }
  return {};
}

}  // namespace

config::LoadOptions load_options_from_cli(const Cli& cli) {
  config::LoadOptions options;
  options.dir = cli.cwd;
  options.model = cli.model;
  options.provider = cli.provider;
  options.language = cli.language;
  return options;
}

std::expected<void, support::Error> main_body(const Cli& cli, ProcessLifetime& process) {
  if (!cli.command) process.load_for_run();
  init_logging(cli.verbose);
  if (!cli.command) {
    if (auto checked = check_working_directory(cli.cwd); !checked) return checked;
  }
  const config::LoadOptions options = load_options_from_cli(cli);
  auto loaded = config::Config::load(options);
  if (!loaded)
    return std::unexpected(to_error(loaded.error()).context("failed to load configuration"));
  texts::init_language(cli.language ? *cli.language : loaded->config.defaults.language);
  Status result = cli.command ? dispatch(*cli.command, *loaded) : run(std::move(*loaded), cli);
  if (!result) return result;
  return flush_out();
}

int run_main(ProcessLifetime& process, int argc, const char* const* argv) {
  auto cli = Cli::parse(argc, argv);
  if (!cli) {
    // Nothing else has run yet; a failed write of help text changes nothing about the status.
    std::fputs(cli.error().out.c_str(), stdout);
    std::fflush(stdout);
    std::fputs(cli.error().err.c_str(), stderr);
    return cli.error().status;
  }
  const auto result = main_body(*cli, process);
  if (result) return 0;
  std::fflush(stdout);
  const std::string report = format_error_report(result.error());
  std::fwrite(report.data(), 1, report.size(), stderr);
  return 1;
}

}  // namespace kavro::cli
