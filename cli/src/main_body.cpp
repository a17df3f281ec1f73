// The main body: start-up order, dispatch and the exit status.
#include "kavro/cli/main_body.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "kavro/cli/commands.hpp"
#include "kavro/cli/error_report.hpp"
#include "kavro/cli/logging.hpp"
#include "kavro/cli/output.hpp"
#include "kavro/cli/run.hpp"
#include "kavro/config/config.hpp"
#include "kavro/support/overloaded.hpp"
#include "kavro/tui/ui_text.hpp"
#include "kavro/version.hpp"

namespace kavro::cli {
namespace {

Status dispatch(const CliCommand& command, const config::LoadedConfig& loaded) {
  return std::visit(
      support::Overloaded{
          [&](ConfigCommand c) {
            return c == ConfigCommand::Init ? config_init() : config_show(loaded);
          },
          [](const SessionCommand& c) { return session_command(c); },
          [](const McpCommand& c) { return mcp_command(c); },
          [](VersionCommand) { return print_out(fmt::format("kavro {}\n", kVersion)); },
      },
      command);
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

std::expected<void, support::Error> async_main(const Cli& cli) {
  init_logging(cli.verbose);
  const config::LoadOptions options = load_options_from_cli(cli);
  auto loaded = config::Config::load(options);
  if (!loaded)
    return std::unexpected(to_error(loaded.error()).context("failed to load configuration"));
  tui::init_language(cli.language ? *cli.language : loaded->config.defaults.language);
  Status result = cli.command ? dispatch(*cli.command, *loaded) : run(std::move(*loaded), cli);
  if (!result) return result;
  return flush_out();
}

int run_main(int argc, const char* const* argv) {
  auto cli = Cli::parse(argc, argv);
  if (!cli) {
    // Nothing else has run yet; a failed write of help text changes nothing about the status.
    std::fputs(cli.error().out.c_str(), stdout);
    std::fflush(stdout);
    std::fputs(cli.error().err.c_str(), stderr);
    return cli.error().status;
  }
  const auto result = async_main(*cli);
  if (result) return 0;
  std::fflush(stdout);
  const std::string report = format_error_report(result.error());
  std::fwrite(report.data(), 1, report.size(), stderr);
  return 1;
}

}  // namespace kavro::cli
