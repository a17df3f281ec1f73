// A scripted MCP server for the client tests: speaks line-delimited JSON-RPC on stdin/stdout
// and misbehaves on request, so each failure path of the client can be reached with a real
// child process. Switches (all optional):
//   --record=FILE        append every received line to FILE
//   --pidfile=FILE       write the server's pid to FILE at start
//   --spawn-child=FILE   start a sleeping child process and write its pid to FILE
//   --noise              write a notification, a blank and a white-space-only line before answers
//   --foreign-id         write an answer with another id before each real answer
//   --string-id=METHOD   answer METHOD only with the id as a JSON string
//   --error=METHOD       answer METHOD with an error object carrying a message
//   --error-bare=METHOD  answer METHOD with an error object without a message
//   --error-num=METHOD   answer METHOD with an error whose message is a number
//   --error-result=METHOD  answer METHOD with both "error" and "result"
//   --garbage=METHOD     answer METHOD with a line that is not JSON
//   --bad-utf8=METHOD    answer METHOD with a line that is not valid UTF-8
//   --exit-before=METHOD exit without answering METHOD
//   --exit-after=METHOD  answer METHOD, then exit when the next line arrives
//   --hang=METHOD        never answer METHOD (keep reading)
//   --no-read            never read the input (sleep until killed)
//   --stall              read no input until SIGUSR1 arrives
//   --stderr-flood       write 1 MiB to stderr before answering initialize
//   --no-result=METHOD   answer METHOD with neither "result" nor "error"
//   --deep=METHOD        answer METHOD with a result nested 100,000 levels deep
//   --endless=METHOD     answer METHOD with a line that never ends (until the pipe breaks)
//   --linger             keep running after the end of input, until killed
//   --tools=JSON         the "result" of tools/list (default: a list of the tools below)
// Tools answered by tools/call: echo (the "text" argument), args (the arguments as JSON),
// multi (text a, an image, text b), fail (isError), empty (no content), big (1 MiB of text),
// env (value of the variable named by "name"), cwd (the current directory),
// late (answered only after the next line arrives), half (half the answer line, the rest after
// the next line arrives), bad (a result that is not a tools/call result).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

using nlohmann::json;

namespace {

std::map<std::string, std::string> g_opts;

bool has(const std::string& key) { return g_opts.contains(key); }
bool is(const std::string& key, const std::string& method) {
  auto it = g_opts.find(key);
  return it != g_opts.end() && it->second == method;
}

void write_raw(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::exit(3);
    done += static_cast<std::size_t>(n);
  }
}

void write_line(const json& value) { write_raw(value.dump() + "\n"); }

std::optional<std::string> read_line() {
  std::string line;
  if (!std::getline(std::cin, line)) return std::nullopt;
  if (has("record")) {
    std::ofstream out(g_opts["record"], std::ios::app);
    out << line << "\n";
  }
  return line;
}

json tool_list() {
  if (has("tools")) return json::parse(g_opts["tools"]);
  json tools = json::array();
  for (const char* name :
       {"echo", "args", "multi", "fail", "empty", "big", "env", "cwd", "late", "half", "bad"}) {
    tools.push_back({{"name", name},
                     {"description", std::string("the ") + name + " tool"},
                     {"inputSchema", {{"type", "object"}}}});
  }
  return {{"tools", tools}};
}

json text_result(const std::string& text) {
  return {{"content", json::array({{{"type", "text"}, {"text", text}}})}};
}

json call_tool(const json& params) {
  const std::string name = params.value("name", "");
  const json args = params.value("arguments", json::object());
  if (name == "echo") return text_result(args.value("text", ""));
  if (name == "args") return text_result(args.dump());
  if (name == "multi") {
    return {{"content", json::array({{{"type", "text"}, {"text", "a"}},
                                     {{"type", "image"}, {"data", "AAAA"}},
                                     {{"text", "b"}}})}};
  }
  if (name == "fail") return {{"content", text_result("it broke")["content"]}, {"isError", true}};
  if (name == "empty") return json::object();
  if (name == "big") return text_result(std::string(1 << 20, 'x'));
  if (name == "env") {
    const char* value = std::getenv(args.value("name", "").c_str());
    return text_result(value ? value : "<unset>");
  }
  if (name == "cwd") return text_result(std::filesystem::current_path().string());
  if (name == "bad") return {{"content", "not a list"}};
  return text_result("unknown tool " + name);
}

void answer(const json& request) {
  const std::string method = request.value("method", "");
  const json id = request["id"];
  if (is("exit-before", method)) std::exit(0);
  if (is("hang", method)) return;
  if (has("noise")) {
    write_line({{"jsonrpc", "2.0"}, {"method", "notifications/message"}, {"params", {}}});
    write_raw("\n   \t\n");
  }
  if (has("foreign-id")) {
    write_line({{"jsonrpc", "2.0"}, {"id", id.get<long long>() + 100}, {"result", {}}});
  }
  if (is("string-id", method)) {
    write_line({{"jsonrpc", "2.0"}, {"id", id.dump()}, {"result", {}}});
    return;
  }
  if (is("garbage", method)) return write_raw("this is not json\n");
  if (is("deep", method)) {
    const int levels = 100'000;
    return write_raw("{\"jsonrpc\":\"2.0\",\"id\":" + id.dump() +
                     ",\"result\":" + std::string(levels, '[') + std::string(levels, ']') + "}\n");
  }
  if (is("endless", method)) {
    write_raw("{\"jsonrpc\":\"2.0\",\"id\":" + id.dump() + ",\"result\":\"");
    const std::string chunk(1 << 16, 'x');
    for (;;) write_raw(chunk);
  }
  if (is("bad-utf8", method)) return write_raw("{\"id\":1,\"result\":\"\xff\xfe\"}\n");
  json reply = {{"jsonrpc", "2.0"}, {"id", id}};
  if (is("error", method)) {
    reply["error"] = {{"code", -32000}, {"message", "server says no"}};
  } else if (is("error-bare", method)) {
    reply["error"] = {{"code", -32000}};
  } else if (is("error-num", method)) {
    reply["error"] = {{"code", -32000}, {"message", 42}};
  } else if (is("error-result", method)) {
    reply["error"] = {{"code", -32000}, {"message", "both"}};
    reply["result"] = json::object();
  } else if (is("no-result", method)) {
    // neither member
  } else if (method == "initialize") {
    if (has("stderr-flood")) {
      const std::string chunk(4096, 'e');
      for (int i = 0; i < 256; ++i) {
        if (::write(STDERR_FILENO, chunk.data(), chunk.size()) < 0) break;
      }
    }
    reply["result"] = {{"protocolVersion", "2024-11-05"},
                       {"capabilities", {{"tools", json::object()}}},
                       {"serverInfo", {{"name", "fake"}, {"version", "1"}}}};
  } else if (method == "tools/list") {
    reply["result"] = tool_list();
  } else if (method == "tools/call") {
    const std::string name = request["params"].value("name", "");
    if (name == "late" || name == "half") {
      json full = reply;
      full["result"] = text_result("late answer");
      const std::string text = full.dump() + "\n";
      if (name == "half") write_raw(text.substr(0, text.size() / 2));
      // The caller gives up first; answer only when the next message arrives.
      auto next = read_line();
      if (!next) std::exit(0);
      write_raw(name == "half" ? text.substr(text.size() / 2) : text);
      answer(json::parse(*next));
      return;
    }
    reply["result"] = call_tool(request["params"]);
  } else {
    reply["error"] = {{"code", -32601}, {"message", "method not found"}};
  }
  write_line(reply);
  if (is("exit-after", method)) {
    (void)read_line();
    std::exit(0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  {
    // Blocked before anything else, so a SIGUSR1 sent early waits for --stall's sigwait.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ::sigprocmask(SIG_BLOCK, &usr1, nullptr);
  }
  // Descriptors leaked from the test runner must not keep its pipes open after a failure.
  ::close_range(3, ~0U, 0);
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0) continue;
    auto eq = arg.find('=');
    if (eq == std::string::npos) {
      g_opts[arg.substr(2)] = "";
    } else {
      g_opts[arg.substr(2, eq - 2)] = arg.substr(eq + 1);
    }
  }
  if (has("pidfile")) {
    std::ofstream(g_opts["pidfile"]) << ::getpid() << "\n";
  }
  if (has("spawn-child")) {
    const pid_t child = ::fork();
    if (child == 0) {
      // Keep none of the server's pipes open, so only the process group ties it to the server.
      const int null_fd = ::open("/dev/null", O_RDWR);
      ::dup2(null_fd, STDIN_FILENO);
      ::dup2(null_fd, STDOUT_FILENO);
      for (;;) ::pause();
    }
    std::ofstream(g_opts["spawn-child"]) << child << "\n";
  }
  if (has("stall")) {
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    int sig = 0;
    ::sigwait(&usr1, &sig);
  }
  if (has("no-read")) {
    for (;;) ::pause();
  }
  while (auto line = read_line()) {
    if (line->find_first_not_of(" \t\r") == std::string::npos) continue;
    json request = json::parse(*line, nullptr, false);
    if (request.is_discarded() || !request.is_object()) continue;
    if (!request.contains("id")) continue;  // notifications need no answer
    answer(request);
  }
  if (has("linger")) {
    for (;;) ::pause();
  }
  return 0;
}
