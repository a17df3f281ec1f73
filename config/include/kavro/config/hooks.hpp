// A project's hook commands, run before and after each turn of the agent: the hooks file
// (.kavro/hooks.toml under a directory) and the running of the hooks of one event.
//
// Nothing is cached: the file is read at every load. Both functions run on the caller's
// thread and hold no lock; run_hooks blocks it while each command runs.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavro/config/config_error.hpp"

namespace kavro::config {

enum class HookEvent { kBeforeTurn, kAfterTurn };

// "before_turn" / "after_turn".
[[nodiscard]] std::string_view to_string(HookEvent event) noexcept;

struct HookConfig {
  HookEvent event = HookEvent::kBeforeTurn;
  // Shell command text, used exactly as written.
  std::string command;
  bool operator==(const HookConfig&) const = default;
};

struct PluginsConfig {
  // In file order.
  std::vector<HookConfig> hooks;

  // Reads `dir`/.kavro/hooks.toml. Never fails: a file that is absent, not a regular file,
  // unreadable, not UTF-8, not TOML or of the wrong shape anywhere gives no hooks at all.
  [[nodiscard]] static PluginsConfig load(const std::filesystem::path& dir);

  bool operator==(const PluginsConfig&) const = default;
};

// Hooks write to this process's own terminal, so what the front end has shown so far must be
// out before a hook's output follows it. `run_hooks` calls this function on its own thread right
// before each hook starts (after which it flushes standard output itself). A mode that prints
// on another thread sets one that waits for its printer; an empty function removes it.
// Thread-safe; the function must not run hooks itself.
void set_before_hook(std::function<void()> fn);

// Runs the hooks of `event` in list order, one after another, each as `sh -lc COMMAND` in
// `cwd` with this process's environment plus `env` (a pair replaces a variable of the same
// name) and this process's standard streams; each is waited for without a time limit.
// Stops at the first hook that fails:
// - it cannot be started (no `sh`, `cwd` cannot be entered, a NUL byte in the command or the
//   environment) or the wait fails: kRead with `cwd` and the system error;
// - it exits with a non-zero status: kHookFailed with the command and the exit code; ended by
//   a signal: kHookFailed with no code.
// When `stop` is triggered while a hook runs, that hook is left running (it is reaped in the
// background), no later hook starts, and the result is kRead with `cwd` and ECANCELED; the
// caller knows from its own token that it was stopped.
[[nodiscard]] std::expected<void, ConfigError> run_hooks(
    const PluginsConfig& plugins, HookEvent event, const std::filesystem::path& cwd,
    const std::vector<std::pair<std::string, std::string>>& env, std::stop_token stop = {});

}  // namespace kavro::config
