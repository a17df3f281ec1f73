// The "shell" tool: one command line run by `sh -lc` in the workspace, reported with its exit
// code and captured output. A command that outlives its time limit or its cancelled call is
// left running (the user may want its effects) and reaped in the background.
#include <fmt/format.h>
#include <utf8proc.h>

#include <array>
#include <chrono>
#include <limits>

#include "kavro/config/config.hpp"
#include "kavro/support/child_process.hpp"
#include "kavro/support/utf8.hpp"
#include "kavro/tools/arguments.hpp"
#include "kavro/tools/builtin.hpp"

namespace kavro::tools {
namespace {

// Matched as plain substrings against the lowercased command, and only in restricted mode. Any hit
// refuses the command before anything is spawned.
constexpr std::array<std::string_view, 8> kBlockedSubstrings = {
    "rm -rf /", "sudo ", "chmod 777", "curl ", "wget ", "> /dev/", "mkfs.", ":(){",
};
// Checked after the blocked substrings, also on the lowercased command, with a refusal message of
// its own.
constexpr std::array<std::string_view, 3> kPipedShells = {"| sh", "| bash", "|sh"};
// Removed from the child's environment in restricted mode only.
constexpr std::array<std::string_view, 3> kSecretVariables = {
    "AWS_SECRET_ACCESS_KEY", "OPENAI_API_KEY", "ANTHROPIC_API_KEY"};
// With an allowlist, these would let a permitted first word smuggle in another command.
constexpr std::array<std::string_view, 7> kControlSyntax = {";", "&", "|", "`", "$(", "\n", "\r"};

// Lowercases one code point at a time through utf8proc, so non-ASCII letters fold too. decode_utf8
// advances pos, which ends the loop.
std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = support::decode_utf8(text, pos);
    support::append_utf8(
        out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
  }
  return out;
}

// The entry must be followed by the end of the command or by Unicode white space. With entry
// "git", both "git" and "git log" match, but "gitk" does not.
bool starts_with_word(std::string_view command, std::string_view entry) {
  if (!command.starts_with(entry)) return false;
  if (command.size() == entry.size()) return true;
  std::size_t pos = entry.size();
  return support::is_unicode_white_space(support::decode_utf8(command, pos));
}

// room is the number of whole seconds left before the clock's maximum. A timeout at or past it,
// such as the largest uint64, would overflow the addition, so it yields no deadline. Zero gives a
// deadline of now.
support::Deadline deadline_after(std::uint64_t seconds) {
  using namespace std::chrono;
  const auto now = support::ProcessClock::now();
  const auto room =
      duration_cast<std::chrono::seconds>(support::ProcessClock::time_point::max() - now);
  // A limit that cannot be represented as a point in time means no limit.
  if (seconds >= static_cast<std::uint64_t>(room.count())) return std::nullopt;
  return now + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

class ShellTool final : public Tool {
 public:
  explicit ShellTool(const config::ShellToolConfig& config)
      : allowlist_(config.allowlist),
        timeout_secs_(config.timeout_secs),
        restricted_(config.sandbox == config::ShellSandboxMode::kRestricted) {}

  std::string name() const override { return "shell"; }
  std::string description() const override {
    return "Execute a shell command in the workspace directory.";
  }
  nlohmann::json parameters() const override {
    return {
        {"type", "object"},
        {"properties",
         {{"command", {{"type", "string"}, {"description", "Shell command to run"}}}}},
        {"required", nlohmann::json::array({"command"})},
    };
  }
  // True, so the registry asks the approver before every command and refuses it without one.
  bool requires_approval() const override { return true; }

  std::expected<ToolOutput, ToolError> execute(const nlohmann::json& args, const ToolContext& ctx,
                                               std::stop_token stop) const override {
    const auto command = string_arg(args, "command");
    if (!command) return std::unexpected(ToolError::invalid_args("missing command"));
    // Outside restricted mode the command runs exactly as given.
    if (restricted_) {
      if (auto refused = screen(*command)) return std::unexpected(std::move(*refused));
    }

    support::SpawnOptions options;
    options.program = "sh";
    // The whole command line is one argument to sh, so the shell, not this code, splits and
    // interprets it.
    options.args = {"-lc", *command};
    options.cwd = ctx.workspace;
    if (restricted_) options.env_remove.assign(kSecretVariables.begin(), kSecretVariables.end());
    options.stdin_mode = support::Stdio::kInherit;
    options.stdout_mode = support::Stdio::kPipe;
    options.stderr_mode = support::Stdio::kPipe;
    // Dropping the child does not kill it. Together with leave_running below, this keeps a command
    // that timed out or was cancelled alive.
    options.kill_on_drop = false;

    // Taken before spawning, so process start-up counts toward the limit.
    const auto deadline = deadline_after(timeout_secs_);
    auto child = support::ChildProcess::spawn(options);
    if (!child) return std::unexpected(ToolError::io(child.error().message()));
    auto collected = child->collect_output(stop, deadline);
    if (!collected) {
      child->leave_running();
      // The failure kinds are told apart in order: timeout, then cancellation, then any other
      // error, reported as I/O.
      if (collected.error().kind == support::ProcessError::Kind::kTimedOut) {
        return std::unexpected(
            ToolError::failed("shell", fmt::format("command timed out after {}s", timeout_secs_)));
      }
      if (collected.error().is_cancelled()) return std::unexpected(ToolError::cancelled());
      return std::unexpected(ToolError::io(collected.error().message()));
    }

    // A status without an exit code, such as a process ended by a signal, is reported as -1.
    const int code = collected->status.code().value_or(-1);
    std::string content = fmt::format("exit_code: {}\n", code);
    if (!collected->out.empty()) content += "stdout:\n" + support::to_utf8_lossy(collected->out);
    if (!collected->err.empty()) content += "stderr:\n" + support::to_utf8_lossy(collected->err);
    // A failing exit still returns its output, marked as an error by the second field.
    return ToolOutput{std::move(content), !collected->status.success()};
  }

 private:
  // Runs in four steps: blocked substrings, then piped shells, then the allowlist, then control
  // syntax. The last applies only with an allowlist: for allowlist ["git"], "git log; ls" passes
  // the word check but is refused for ";".
  std::optional<ToolError> screen(std::string_view command) const {
    const std::string lower = to_lower(command);
    for (const auto blocked : kBlockedSubstrings) {
      if (lower.find(blocked) != std::string::npos) {
        return ToolError::failed("shell",
                                 fmt::format("blocked by sandbox: contains `{}`", blocked));
      }
    }
    for (const auto piped : kPipedShells) {
      if (lower.find(piped) != std::string::npos) {
        return ToolError::failed("shell", "blocked by sandbox: piped shell execution");
      }
    }
    // An empty allowlist lets through any command the two block lists pass, control syntax
    // included.
    if (allowlist_.empty()) return std::nullopt;
    // Leading white space is skipped, so "  git status" still matches the entry "git".
    const std::string_view trimmed = support::trim_start(command);
    const bool allowed = std::any_of(allowlist_.begin(), allowlist_.end(), [&](const auto& entry) {
      return starts_with_word(trimmed, entry);
    });
    if (!allowed) {
      return ToolError::failed("shell",
                               fmt::format("blocked by sandbox: command must start with one of: {}",
                                           fmt::join(allowlist_, ", ")));
    }
    for (const auto syntax : kControlSyntax) {
      if (command.find(syntax) != std::string_view::npos) {
        return ToolError::failed(
            "shell", "blocked by sandbox: shell control syntax is not allowed with an allowlist");
      }
    }
    return std::nullopt;
  }

  // Copied from the configuration at construction.
  std::vector<std::string> allowlist_;
  std::uint64_t timeout_secs_;
  bool restricted_;
};

}  // namespace

std::unique_ptr<Tool> make_shell_tool(const config::ShellToolConfig& config) {
  return std::make_unique<ShellTool>(config);
}

}  // namespace kavro::tools
