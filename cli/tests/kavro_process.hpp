// Runs the built `kavro` program as a child process, the way a person would, and collects what
// it wrote and how it ended. The child inherits the test's environment, so run it inside a
// TempEnvTest (own HOME, no XDG or KAVRO_ variables, no API keys).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kavro/support/child_process.hpp"

namespace kavro::cli::testing {

struct KavroRun {
  int status = -1;
  std::string out;
  std::string err;
};

struct KavroOptions {
  std::string input;  // written to its standard input, which is then closed
  std::optional<std::filesystem::path> cwd;
  std::vector<std::pair<std::string, std::string>> env;
  bool close_stdout_first = false;  // the reader of its standard output is gone from the start
};

inline KavroOptions in_dir(std::filesystem::path dir) {
  KavroOptions options;
  options.cwd = std::move(dir);
  return options;
}
inline KavroOptions with_env(std::vector<std::pair<std::string, std::string>> env) {
  KavroOptions options;
  options.env = std::move(env);
  return options;
}
inline KavroOptions with_input(std::string input) {
  KavroOptions options;
  options.input = std::move(input);
  return options;
}
inline KavroOptions stdout_closed() {
  KavroOptions options;
  options.close_stdout_first = true;
  return options;
}

inline KavroRun run_kavro(std::vector<std::string> args, KavroOptions options = {}) {
  support::SpawnOptions spawn;
  spawn.program = KAVRO_BINARY;
  spawn.args = std::move(args);
  spawn.cwd = options.cwd;
  spawn.env_set = options.env;
  spawn.stdin_mode = support::Stdio::kPipe;
  spawn.stdout_mode = support::Stdio::kPipe;
  spawn.stderr_mode = support::Stdio::kPipe;
  spawn.kill_on_drop = true;
  auto child = support::ChildProcess::spawn(spawn);
  if (!child) {
    ADD_FAILURE() << "cannot start kavro: " << child.error().message();
    return {};
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  if (options.close_stdout_first) child->close_stdout();
  if (!options.input.empty()) {
    if (auto written = support::write_all(child->stdin_fd(), options.input, {}, deadline);
        !written) {
      ADD_FAILURE() << "cannot write kavro's input: " << written.error().message();
    }
  }
  child->close_stdin();
  auto collected = child->collect_output({}, deadline);
  if (!collected) {
    ADD_FAILURE() << "kavro did not finish: " << collected.error().message();
    return {};
  }
  KavroRun run;
  run.status = collected->status.code().value_or(-1);
  run.out = std::move(collected->out);
  run.err = std::move(collected->err);
  return run;
}

}  // namespace kavro::cli::testing
