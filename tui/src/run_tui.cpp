// The full-screen mode's set-up and tear-down around the event loop.
#include "kavro/tui/run_tui.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <utility>

#include "kavro/support/log.hpp"
#include "kavro/support/scope_exit.hpp"
#include "kavro/support/terminal_reserved.hpp"
#include "kavro/term/full_screen.hpp"
#include "kavro/tools/approval.hpp"
#include "kavro/tui/app_loop.hpp"

namespace kavro::tui {
namespace {

// How long the end of the process waits for a turn that was still running.
constexpr std::chrono::seconds kJoinLimit{5};

constinit support::LogTarget kRunLog("kavro_tui::run");

}  // namespace

std::expected<void, support::Error> run_tui(ModeInputs run) {
  // Checked first, so that a redirected run says why instead of drawing frames into a file.
  for (const auto& [fd, name] : {std::pair{STDOUT_FILENO, "output"}, {STDIN_FILENO, "input"}}) {
    if (!::isatty(fd)) {
      return std::unexpected(support::Error(fmt::format(
          "the full-screen interface needs a terminal, but standard {} is not one; give a prompt "
          "to run one turn in print mode, or use --no-tui for the line interface",
          name)));
    }
  }

  tools::ApprovalGate gate;
  const auto agent = run.make_agent(std::make_shared<tools::GateApprover>(gate));

  auto screen = term::FullScreen::enter(STDIN_FILENO, STDOUT_FILENO);
  if (!screen) return std::unexpected(std::move(screen.error()));
  support::set_terminal_reserved(true);
  const support::ScopeExit release_terminal([] { support::set_terminal_reserved(false); });

  term::Terminal terminal(STDOUT_FILENO);
  term::EventSource input(STDIN_FILENO);
  App app;
  AppContext ctx{
      .agent = agent,
      .session = std::make_shared<SharedSession>(std::move(run.session)),
      .store = std::move(run.store),
      .config = run.config,
      .model_lock = run.model,
      .gate = gate,
      .events = support::make_channel<agent::AgentEvent>().second,
  };

  AppLoop loop(app, ctx, terminal, input);
  auto result = loop.run();
  if (auto left = screen->leave(); !left) result = std::unexpected(std::move(left.error()));
  // What did not stop in time (a tool deaf to the stop) is left to the end of the process; the
  // run's result stays the interface's own.
  if (!loop.stop_and_join(kJoinLimit)) {
    kRunLog.warn("background work did not stop in time; leaving it to the process end limit_s={}",
                 kJoinLimit.count());
  }
  return result;
}

}  // namespace kavro::tui
