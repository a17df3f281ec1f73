// The run's wiring, in a fixed order, so a missing API key, an unusable session database or an
// unknown session id ends every mode before anything is shown or any server is started.
#include "kavro/cli/run.hpp"

#include <fmt/format.h>

#include "kavro/agent/shared_cell.hpp"
#include "kavro/cli/error_report.hpp"
#include "kavro/cli/logging.hpp"
#include "kavro/cli/print_mode.hpp"
#include "kavro/cli/run_objects.hpp"
#include "kavro/llm/factory.hpp"
#include "kavro/mcp/startup.hpp"
#include "kavro/session/store.hpp"
#include "kavro/support/scope_exit.hpp"
#include "kavro/tui/repl.hpp"
#include "kavro/tui/run_tui.hpp"

namespace kavro::cli {
namespace {

std::expected<session::Session, support::Error> select_session(const Cli& cli,
                                                               const session::SessionStore& store,
                                                               const std::filesystem::path& cwd) {
  if (cli.resume) {
    auto loaded = store.load(*cli.resume);
    if (!loaded) {
      return std::unexpected(
          to_error(loaded.error()).context(fmt::format("resume session {}", *cli.resume)));
    }
    return std::move(*loaded);
  }
  if (cli.continue_) {
    auto latest = store.latest();
    if (!latest) return std::unexpected(to_error(latest.error()));
    if (*latest) return std::move(**latest);
  }
  return session::Session::create(cwd);
}

}  // namespace

Status run(config::LoadedConfig loaded, const Cli& cli) {
  RunObjects objects;
  objects.config = std::make_shared<const config::LoadedConfig>(std::move(loaded));
  objects.provider_name = objects.config->config.defaults.provider;

  auto provider = llm::create_provider(*objects.config);
  if (!provider) return std::unexpected(to_error(provider.error()).context("create LLM provider"));
  objects.provider = std::move(*provider);

  auto store = session::SessionStore::open_default();
  if (!store) return std::unexpected(to_error(store.error()).context("open session store"));
  objects.store = std::move(*store);

  auto chosen = select_session(cli, *objects.store, objects.config->cwd);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  objects.session = std::move(*chosen);

  objects.model =
      std::make_shared<agent::SharedCell<std::string>>(objects.config->config.defaults.model);

  // Never fails the run: problems are logged, and the run goes on without MCP tools. The
  // "MCP connected" event is logged there too.
  objects.mcp = mcp::start_mcp_servers();

  if (cli.print) {
    if (!cli.prompt)
      return std::unexpected(support::Error("print mode requires a prompt argument"));
    return run_print_mode(std::move(objects), *cli.prompt, cli.yes);
  }
  if (cli.prompt) return run_print_mode(std::move(objects), *cli.prompt, cli.yes);
  if (cli.no_tui) return tui::run_repl(mode_inputs(std::move(objects), cli.yes));
  // Console log lines would be drawn over the frame; they are written once the terminal is
  // restored.
  hold_console_log(true);
  const support::ScopeExit release_log([] { hold_console_log(false); });
  return tui::run_tui(mode_inputs(std::move(objects), cli.yes));
}

}  // namespace kavro::cli
