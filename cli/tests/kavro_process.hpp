// Runs the built `kavro` program as a child process, the way a person would, and collects what
// it wrote and how it ended. The child inherits the test's environment, so run it inside a
// TempEnvTest (own HOME, no XDG or KAVRO_ variables, no API keys). KavroTest adds what most
// runs need: a working folder and an OpenAI-style model service on 127.0.0.1 that the
// configuration's `custom` provider points at, answering with the streams built below.
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavro/session/store.hpp"
#include "kavro/support/child_process.hpp"
#include "kavro/support/unique_fd.hpp"
#include "kavro/testsupport/http_test_server.hpp"
#include "kavro/testsupport/no_proxy.hpp"
#include "kavro/testsupport/temp_env.hpp"

namespace kavro::cli::testing {

struct KavroRun {
  int status = -1;
  std::string out;
  std::string err;
};

// The whole of a run, for a failed expectation's message.
inline std::string report(const KavroRun& run) {
  return "status " + std::to_string(run.status) + "\nstdout:\n" + run.out + "\nstderr:\n" + run.err;
}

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
  // A reader that is gone from the start: the child's standard output is a pipe whose read end
  // was closed before it started. Closing our end after the spawn would race with the child,
  // whose first write could land in the pipe before the close.
  support::UniqueFd saved_stdout;
  if (options.close_stdout_first) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "cannot make a pipe: " << std::strerror(errno);
      return {};
    }
    ::close(ends[0]);
    const support::UniqueFd write_end(ends[1]);
    saved_stdout = support::UniqueFd(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0));
    ::dup2(write_end.get(), STDOUT_FILENO);  // without FD_CLOEXEC: the child inherits it
    spawn.stdout_mode = support::Stdio::kInherit;
  }
  auto child = support::ChildProcess::spawn(spawn);
  if (saved_stdout) ::dup2(saved_stdout.get(), STDOUT_FILENO);
  if (!child) {
    ADD_FAILURE() << "cannot start kavro: " << child.error().message();
    return {};
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  if (!options.input.empty()) {
    // A run that fails before it reads its input (a working directory that is not there)
    // closes the pipe first: the write then fails with EPIPE, which is no fault of the run,
    // instead of the signal ending this test program.
    static const bool ignoring_sigpipe = (::signal(SIGPIPE, SIG_IGN), true);
    (void)ignoring_sigpipe;
    if (auto written = support::write_all(child->stdin_fd(), options.input, {}, deadline);
        !written && written.error().errnum != EPIPE) {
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

// One event of an OpenAI-style stream: a choice carrying `delta`, ending with `finish`.
inline std::string openai_chunk(const nlohmann::json& delta, const char* finish = nullptr) {
  nlohmann::json choice = {{"index", 0}, {"delta", delta}};
  if (finish) choice["finish_reason"] = finish;
  return "data: " + nlohmann::json{{"choices", nlohmann::json::array({choice})}}.dump() + "\n\n";
}

// A streamed answer made of `fragments`; with `usage` (input, output), a last chunk reports
// the tokens.
inline testsupport::HttpTestResponse text_answer(
    const std::vector<std::string>& fragments,
    std::optional<std::pair<int, int>> usage = std::nullopt) {
  std::vector<std::string> pieces;
  for (const auto& f : fragments) pieces.push_back(openai_chunk({{"content", f}}));
  pieces.push_back(openai_chunk(nlohmann::json::object(), "stop"));
  if (usage) {
    const nlohmann::json tokens = {{"prompt_tokens", usage->first},
                                   {"completion_tokens", usage->second}};
    pieces.push_back(
        "data: " + nlohmann::json{{"choices", nlohmann::json::array()}, {"usage", tokens}}.dump() +
        "\n\n");
  }
  pieces.push_back("data: [DONE]\n\n");
  return testsupport::HttpTestResponse::sse(pieces);
}

// A streamed call of the tool `name` whose arguments text is sent exactly as given.
inline testsupport::HttpTestResponse tool_call_text(const std::string& name,
                                                    const std::string& arguments,
                                                    const std::string& id = "call_1") {
  const nlohmann::json call = {{"index", 0},
                               {"id", id},
                               {"type", "function"},
                               {"function", {{"name", name}, {"arguments", arguments}}}};
  return testsupport::HttpTestResponse::sse(
      {openai_chunk({{"tool_calls", nlohmann::json::array({call})}}),
       openai_chunk(nlohmann::json::object(), "tool_calls"), "data: [DONE]\n\n"});
}

inline testsupport::HttpTestResponse tool_call(const std::string& name,
                                               const nlohmann::json& arguments,
                                               const std::string& id = "call_1") {
  return tool_call_text(name, arguments.dump(), id);
}

// A run's world: its own HOME, no proxy variables, a working folder `work_`, and `server_`
// answering for the configured `custom` provider (whose key is in CUSTOM_API_KEY).
class KavroTest : public testsupport::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    work_ = root() / "work";
    std::filesystem::create_directories(work_);
    use_custom_provider(server_);
    set_env("CUSTOM_API_KEY", "test-key");
  }

  // The user configuration: the `custom` provider at `server`, with `extra_defaults` (whole
  // lines) added to its [defaults].
  void use_custom_provider(const testsupport::HttpTestServer& server,
                           std::string_view extra_defaults = {}) {
    testsupport::write_file(
        home() / ".config/kavro/config.toml",
        fmt::format("[defaults]\nprovider = \"custom\"\nmodel = \"test-model\"\n{}"
                    "[providers.custom]\nbase_url = \"{}/v1/\"\n",
                    extra_defaults, server.base_url()));
  }

  // kavro run in `work_` unless the options name another folder.
  KavroRun kavro(std::vector<std::string> args, KavroOptions options = {}) {
    if (!options.cwd) options.cwd = work_;
    return run_kavro(std::move(args), std::move(options));
  }

  // The tool results the model was sent in the last request, in order.
  std::vector<std::string> tool_results() const {
    std::vector<std::string> out;
    const nlohmann::json last = nlohmann::json::parse(server_.requests().back().body);
    for (const auto& message : last["messages"]) {
      if (message["role"] == "tool") out.push_back(message["content"]);
    }
    return out;
  }

  // The sessions in the database, most recently updated first.
  std::vector<session::Session> stored_sessions() {
    auto store = session::SessionStore::open(home() / ".local/share/kavro/sessions.db");
    EXPECT_TRUE(store.has_value());
    if (!store) return {};
    auto sessions = (*store)->list_recent(100);
    EXPECT_TRUE(sessions.has_value());
    if (!sessions) return {};
    return *sessions;
  }

  testsupport::NoProxy no_proxy_;  // kavro inherits the test's environment
  testsupport::HttpTestServer server_;
  std::filesystem::path work_;
};

}  // namespace kavro::cli::testing
