// Temporary: wired as the remaining subsystems land.
#include "kavro/cli/commands.hpp"
#include "kavro/cli/run.hpp"

namespace kavro::cli {
Status run(config::LoadedConfig, const Cli&) {
  return std::unexpected(support::Error("not built yet"));
}
}  // namespace kavro::cli
