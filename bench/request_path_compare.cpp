// Start-up and request-path costs of the built `kavro` against their floors, measured side by
// side in one run so machine noise hits both: `kavro version` against /bin/true, one
// print-mode prompt against one streamed `curl` POST to the same loopback model server, and
// `session list` of 1,000 sessions against the same query in the sqlite3 shell. Each pair is
// run interleaved; medians are printed with their ratio, and the peak memory of a prompt.
//
//   request_path_compare KAVRO_BINARY [RUNS]     (RUNS default 30, at least 20)
//
// Run through scripts/bench-request-path, which builds both programs first.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kavro/session/store.hpp"
#include "kavro/testsupport/http_test_server.hpp"
#include "kavro/testsupport/temp_env.hpp"

extern char** environ;

namespace {

using kavro::testsupport::HttpTestResponse;
using kavro::testsupport::HttpTestServer;

struct Sample {
  double ms = 0;
  long max_rss_kib = 0;
};

// Runs `argv` with standard output and error sent to /dev/null and `env` added to the
// environment; exits the benchmark when the program fails, since its figures would be wrong.
Sample run(const std::vector<std::string>& argv,
           const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[0].c_str());
    std::exit(1);
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
  }
  const auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed (status %d)\n", argv[0].c_str(), status);
    std::exit(1);
  }
  return {std::chrono::duration<double, std::milli>(end - start).count(), usage.ru_maxrss};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Pair {
  const char* name;
  const char* floor_name;
  std::function<Sample()> subject;
  std::function<Sample()> floor;
  double goal;
};

void compare(const Pair& p, int runs, bool show_memory) {
  p.subject();  // warm the page cache for both
  p.floor();
  std::vector<double> subject_ms, floor_ms;
  long peak = 0;
  for (int i = 0; i < runs; ++i) {
    // Alternate which goes first so neither always runs on the warmer machine.
    Sample a, b;
    if (i % 2 == 0) {
      a = p.subject();
      b = p.floor();
    } else {
      b = p.floor();
      a = p.subject();
    }
    subject_ms.push_back(a.ms);
    floor_ms.push_back(b.ms);
    peak = std::max(peak, a.max_rss_kib);
  }
  const double s = median(subject_ms), f = median(floor_ms);
  std::printf("%-34s %8.2f ms   %-28s %8.2f ms   ratio %.2fx (goal %.1fx)\n", p.name, s,
              p.floor_name, f, s / f, p.goal);
  if (show_memory) std::printf("%-34s %8.1f MiB (goal 15 MiB)\n", "  peak memory", peak / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s KAVRO_BINARY [RUNS]\n", argv[0]);
    return 2;
  }
  const std::string kavro = argv[1];
  const int runs = std::max(20, argc > 2 ? std::atoi(argv[2]) : 30);

  kavro::testsupport::TempDir dir;
  const std::string home = (dir.path() / "home").string();
  const std::string work = (dir.path() / "work").string();
  std::filesystem::create_directories(work);

  HttpTestServer server;  // 127.0.0.1 only
  server.set_keep_alive(true);
  const std::string answer =
      "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hello there\"}}]}\n\n"
      "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
      "data: [DONE]\n\n";
  // Every run of either side takes one response.
  for (int i = 0; i < 2 * runs + 4; ++i) server.enqueue(HttpTestResponse::sse({answer}));
  kavro::testsupport::write_file(dir.path() / "home/.config/kavro/config.toml",
                                 "[defaults]\nprovider = \"custom\"\nmodel = "
                                 "\"test-model\"\n[providers.custom]\nbase_url = \"" +
                                     server.base_url() + "/v1\"\n");
  const std::vector<std::pair<std::string, std::string>> env = {
      {"HOME", home}, {"CUSTOM_API_KEY", "test-key"}, {"XDG_CONFIG_HOME", home + "/.config"}};
  const std::string body =
      R"({"model":"test-model","messages":[{"role":"user","content":"hello"}],"stream":true})";

  std::printf("%d interleaved runs each, medians of wall time\n", runs);
  compare({"kavro version", "/bin/true",
           [&] {
             return run({kavro, "version"}, env);
           },
           [&] { return run({"/bin/true"}, env); }, 1.3},
          runs, false);
  compare({"kavro -p (one prompt)", "curl streamed POST",
           [&] {
             return run({kavro, "--cwd", work, "-p", "hello"}, env);
           },
           [&] {
             return run({"curl", "-sS", "-N", "-o", "/dev/null", "-X", "POST", "-H",
                         "Content-Type: application/json", "-H", "Authorization: Bearer test-key",
                         "--data-binary", body, server.base_url() + "/v1/chat/completions"},
                        env);
           },
           1.2},
          runs, true);

  // 1,000 sessions of 20 messages each, in a database of their own.
  const std::filesystem::path db = dir.path() / "list-home/.local/share/kavro/sessions.db";
  {
    auto store = kavro::session::SessionStore::open(db);
    if (!store) {
      std::fprintf(stderr, "cannot open %s\n", db.c_str());
      return 1;
    }
    for (int i = 0; i < 1000; ++i) {
      auto s = kavro::session::Session::create("/home/user/project" + std::to_string(i % 7));
      for (int m = 0; m < 20; ++m) {
        s.push_message(m % 2 == 0 ? kavro::session::Role::kUser : kavro::session::Role::kAssistant,
                       std::string(300, static_cast<char>('a' + m % 26)));
      }
      if (!(*store)->save(s)) {
        std::fprintf(stderr, "cannot save a session\n");
        return 1;
      }
    }
  }
  const std::string list_home = (dir.path() / "list-home").string();
  kavro::testsupport::write_file(dir.path() / "list-home/.config/kavro/config.toml", "");
  const std::vector<std::pair<std::string, std::string>> list_env = {{"HOME", list_home}};
  if (std::system("command -v sqlite3 >/dev/null 2>&1") != 0) {
    std::printf("session list: skipped (no sqlite3 shell; apt-get install sqlite3)\n");
    return 0;
  }
  compare({"kavro session list (1,000)", "sqlite3 shell, same query",
           [&] {
             return run({kavro, "session", "list", "--limit", "1000"}, list_env);
           },
           [&] {
             return run({"sqlite3", db.string(),
                         "SELECT id, title, cwd, updated_at FROM sessions ORDER BY updated_at "
                         "DESC LIMIT 1000"},
                        list_env);
           },
           1.5},
          runs, false);
  return 0;
}
