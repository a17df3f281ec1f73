// The agent every mode builds from the run's objects.
#include "kavro/tui/run_objects.hpp"

namespace kavro::tui {

std::shared_ptr<agent::Agent> make_mode_agent(const RunObjects& run, bool yes,
                                              std::shared_ptr<tools::Approver> asking) {
  tools::ToolContext context{
      run.config->cwd, run.config,
      yes ? tools::approver_for(tools::ApproverKind::kAuto) : std::move(asking)};
  return agent::Agent::create(run.config, run.model, run.provider, run.provider_name,
                              std::move(context), run.mcp);
}

}  // namespace kavro::tui
