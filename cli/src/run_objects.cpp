// The agent every mode builds from the run's objects.
#include "kavro/cli/run_objects.hpp"

#include <utility>

namespace kavro::cli {

std::shared_ptr<agent::Agent> make_mode_agent(const RunObjects& run, bool yes,
                                              std::shared_ptr<tools::Approver> asking) {
  tools::ToolContext context{
      run.config->cwd, run.config,
      yes ? tools::approver_for(tools::ApproverKind::kAuto) : std::move(asking)};
  return agent::Agent::create(run.config, run.model, run.provider, run.provider_name,
                              std::move(context), run.mcp);
}

tui::ModeInputs mode_inputs(RunObjects run, bool yes) {
  tui::ModeInputs inputs{
      .config = run.config,
      .model = run.model,
      .store = std::move(run.store),
      .session = std::move(run.session),
      .make_agent = {},
  };
  // What is left of the run (configuration, model cell, provider, MCP servers) goes with the
  // builder and is released with the interface, as the whole record was before.
  inputs.make_agent = [rest = std::move(run), yes](std::shared_ptr<tools::Approver> asking) {
    return make_mode_agent(rest, yes, std::move(asking));
  };
  return inputs;
}

}  // namespace kavro::cli
