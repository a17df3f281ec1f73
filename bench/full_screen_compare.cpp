// What a person feels of the full-screen interface, measured on the built `kavro` in a
// pseudo-terminal against a loopback model server: the time from start to the first whole
// frame, the peak memory after a long scripted session, and the time from a key press to its
// echo on screen while the conversation holds a long transcript.
//
//   full_screen_compare KAVRO_BINARY [STARTS] [TURNS] [LINES]
//     (defaults 20 starts, 200 turns, 10000 transcript lines)
//
// Run through scripts/bench-full-screen, which builds both programs first.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kavro/testsupport/http_test_server.hpp"
#include "kavro/testsupport/temp_env.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using kavro::testsupport::HttpTestResponse;
using kavro::testsupport::HttpTestServer;
using nlohmann::json;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "full_screen_compare: %s\n", why.c_str());
  std::exit(1);
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

HttpTestResponse answer(const std::string& text) {
  const auto chunk = [](const json& body) { return "data: " + body.dump() + "\n\n"; };
  return HttpTestResponse::sse(
      {chunk({{"choices", json::array({{{"index", 0}, {"delta", {{"content", text}}}}})}}),
       chunk({{"choices",
               json::array({{{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}}})},
              {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}}}}),
       "data: [DONE]\n\n"});
}

// kavro on a pseudo-terminal of 100x30, with the benchmark's HOME and working folder.
class Session {
 public:
  Session(const std::string& binary, const std::string& home, const std::string& work) {
    winsize size{};
    size.ws_col = 100;
    size.ws_row = 30;
    start_ = Clock::now();
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ < 0) fail("forkpty failed");
    if (pid_ == 0) {
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("CUSTOM_API_KEY", "bench-key", 1);
      ::setenv("TERM", "xterm-256color", 1);
      if (::chdir(work.c_str()) != 0) ::_exit(126);
      ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Session() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(master_);
  }

  // Reads until `text` appears in what arrived after byte `from`; returns where it ends.
  std::size_t wait_for(const std::string& text, std::size_t from, double limit_ms = 30'000) {
    const auto start = Clock::now();
    while (true) {
      const auto at = out_.find(text, from);
      if (at != std::string::npos) return at + text.size();
      if (ms_since(start) > limit_ms) fail("timed out waiting for \"" + text + "\"");
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0)
        fail("kavro ended early:\n" + out_.substr(out_.size() > 2000 ? out_.size() - 2000 : 0));
      out_.append(buffer, static_cast<std::size_t>(n));
    }
  }
  void type(const std::string& keys) {
    if (::write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) {
      fail("cannot type");
    }
  }
  std::size_t size() const { return out_.size(); }
  Clock::time_point started() const { return start_; }
  long peak_kib() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
  }
  int quit() {
    type("\x03\x03");
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  std::string out_;
  Clock::time_point start_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) fail("usage: full_screen_compare KAVRO_BINARY [STARTS] [TURNS] [LINES]");
  const std::string binary = argv[1];
  const int starts = argc > 2 ? std::atoi(argv[2]) : 20;
  const int turns = argc > 3 ? std::atoi(argv[3]) : 200;
  const int lines = argc > 4 ? std::atoi(argv[4]) : 10'000;

  char root_template[] = "/tmp/kavro-full-screen-XXXXXX";
  if (::mkdtemp(root_template) == nullptr) fail("mkdtemp failed");
  const std::string root = root_template;
  const std::string home = root + "/home";
  const std::string work = root + "/work";
  std::system(("mkdir -p " + home + "/.config/kavro " + work).c_str());
  HttpTestServer server;
  server.set_keep_alive(true);
  std::ofstream(home + "/.config/kavro/config.toml")
      << "[defaults]\nprovider = \"custom\"\nmodel = \"bench-model\"\nlanguage = \"en-US\"\n"
      << "[providers.custom]\nbase_url = \"" << server.base_url() << "/v1/\"\n";

  // 1. Start to first frame: the status bar is the frame's last row.
  std::vector<double> first_frame;
  for (int i = 0; i < starts; ++i) {
    Session s(binary, home, work);
    s.wait_for("out=0", 0);
    first_frame.push_back(ms_since(s.started()));
    s.quit();
  }
  std::printf("start to first frame: median %.1f ms over %d starts\n", median(first_frame), starts);

  // 2. Peak memory after a long session of short turns. The screen is read back through tmux,
  // which keeps what the frames drew (the frames themselves only carry the cells that changed).
  {
    const std::string tmux = "tmux -L kavro-bench-" + std::to_string(::getpid()) + " -f /dev/null ";
    const std::string start_command = tmux + "new-session -d -x 100 -y 30 -e HOME=" + home +
                                      " -e CUSTOM_API_KEY=bench-key -c " + work + " " + binary;
    if (std::system(start_command.c_str()) != 0) fail("cannot start tmux");
    const auto capture = [&] { return output_of(tmux + "capture-pane -p"); };
    const auto wait_screen = [&](const std::string& text) {
      const auto start = Clock::now();
      while (capture().find(text) == std::string::npos) {
        if (ms_since(start) > 30'000) fail("timed out waiting for \"" + text + "\"");
        ::usleep(2000);
      }
    };
    wait_screen("tokens: in=0 out=0");
    const std::string text(300, 'a');
    for (int i = 0; i < turns; ++i) {
      server.enqueue(answer(text));
      std::system((tmux + "send-keys 'turn " + std::to_string(i) + "' Enter").c_str());
      wait_screen("status: idle | session");
      wait_screen("tokens: in=" + std::to_string(i + 1) + " ");
    }
    const std::string pid = output_of(tmux + "list-panes -F '#{pane_pid}'");
    std::ifstream status("/proc/" + std::to_string(std::atoi(pid.c_str())) + "/status");
    std::string line;
    long peak = -1;
    while (std::getline(status, line)) {
      if (line.rfind("VmHWM:", 0) == 0) peak = std::atol(line.c_str() + 6);
    }
    std::printf("peak memory after %d turns: %.1f MiB\n", turns, peak / 1024.0);
    std::system((tmux + "kill-server").c_str());
  }

  // 3. Key to screen with a long transcript: one answer of many lines, then keys typed one at
  // a time, each timed until its character is on screen.
  {
    Session s(binary, home, work);
    std::size_t at = s.wait_for("out=0", 0);
    std::string text;
    for (int i = 0; i < lines; ++i) text += "line-" + std::to_string(i) + "\n";
    server.enqueue(answer(text));
    s.type("long\r");
    at = s.wait_for("line-" + std::to_string(lines - 1), at);
    at = s.wait_for("idle", at);
    std::vector<double> latency;
    for (int i = 0; i < 60; ++i) {
      // Letters that no control sequence of the renderer contains.
      const char key = "qwxyz"[i % 5];
      const auto start = Clock::now();
      s.type(std::string(1, key));
      at = s.wait_for(std::string(1, key), s.size());
      latency.push_back(ms_since(start));
    }
    std::printf("key to screen with %d transcript lines: median %.2f ms, worst %.2f ms\n", lines,
                median(latency), *std::max_element(latency.begin(), latency.end()));
    std::printf("peak memory with %d transcript lines: %.1f MiB\n", lines, s.peak_kib() / 1024.0);
    s.quit();
  }
  std::system(("rm -rf " + root).c_str());
  return 0;
}
