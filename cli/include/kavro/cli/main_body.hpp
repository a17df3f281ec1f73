// The program from its command line to its exit status. Start-up happens strictly in this
// order: parse the command line, install logging, load the configuration once, set the
// interface language, then run one subcommand or, without one, the agent.
#pragma once

#include <expected>

#include "kavro/cli/cli.hpp"
#include "kavro/cli/process_lifetime.hpp"
#include "kavro/config/load.hpp"
#include "kavro/support/error_chain.hpp"

namespace kavro::cli {

// Everything `main` does; returns the exit status: 0 success, 1 an error (reported on standard
// error), 2 a usage error, 0 for help and version output. Internal failures (an exception that
// escapes) are left to `main`, which ends with status 101.
// `process` starts the HTTP library's load once the line selects a run, and ends the process.
[[nodiscard]] int run_main(ProcessLifetime& process, int argc, const char* const* argv);

// The main body once the command line is parsed; it runs on the calling thread and returns
// when the chosen subcommand or run has finished.
[[nodiscard]] std::expected<void, support::Error> main_body(const Cli& cli,
                                                            ProcessLifetime& process);

[[nodiscard]] config::LoadOptions load_options_from_cli(const Cli& cli);

}  // namespace kavro::cli
