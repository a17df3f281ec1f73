// The hooks file is all-or-nothing: one malformed hook gives no hooks at all, so a half-read
// file never runs some commands and silently skips others.
#include "kavro/config/hooks.hpp"

#include <toml++/toml.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>

#include "kavro/config/project_file.hpp"
#include "kavro/support/child_process.hpp"
#include "kavro/support/debug_quote.hpp"
#include "kavro/support/io_error.hpp"
#include "kavro/support/log.hpp"
#include "kavro/support/terminal_reserved.hpp"
#include "text_file.hpp"

namespace kavro::config {
namespace {

// Only these exact, case-sensitive names are accepted; anything else is no event.
std::optional<HookEvent> event_named(std::string_view name) {
  if (name == "before_turn") return HookEvent::kBeforeTurn;
  if (name == "after_turn") return HookEvent::kAfterTurn;
  return std::nullopt;
}

// Only an empty table or array counts as empty; an empty string does not.
bool is_empty_value(const toml::node& node) {
  if (const auto* t = node.as_table()) return t->empty();
  if (const auto* a = node.as_array()) return a->empty();
  return false;
}

// "before_turn", or a one-entry table { before_turn = {} } whose value is empty.
std::optional<HookEvent> read_event(const toml::node& node) {
  // A table with more than one key, or whose single value is not empty, such as { before_turn = {
  // x = 1 } }, is rejected.
  if (const auto* s = node.as_string()) return event_named(s->get());
  if (const auto* t = node.as_table()) {
    if (t->size() != 1) return std::nullopt;
    // The iterator owns the pair it hands out, so it must outlive the binding.
    const auto entry = t->begin();
    const auto& [key, value] = *entry;
    if (!is_empty_value(value)) return std::nullopt;
    return event_named(key.str());
  }
  return std::nullopt;
}

// Both parts must be present, the event must be readable, and the command must be a TOML string,
// which is kept as written.
std::optional<HookConfig> read_hook_parts(const toml::node* event, const toml::node* command) {
  if (event == nullptr || command == nullptr) return std::nullopt;
  const auto ev = read_event(*event);
  const auto* text = command->as_string();
  if (!ev || text == nullptr) return std::nullopt;
  return HookConfig{*ev, text->get()};
}

// A hook is either a table with event and command keys or an array whose first two elements are
// the event and the command. Extra keys or elements are ignored, and an array of fewer than two
// elements is rejected.
std::optional<HookConfig> read_hook(const toml::node& node) {
  if (const auto* t = node.as_table()) return read_hook_parts(t->get("event"), t->get("command"));
  if (const auto* a = node.as_array()) {
    if (a->size() < 2) return std::nullopt;
    return read_hook_parts(a->get(0), a->get(1));
  }
  return std::nullopt;
}

// Text that is not TOML, or a hooks key that is not an array, gives nullopt, and so does the first
// unreadable hook. A file with no hooks key is a valid empty config.
std::optional<PluginsConfig> read_plugins(std::string_view text) {
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  PluginsConfig plugins;
  const toml::node* hooks = doc.get("hooks");
  if (hooks == nullptr) return plugins;
  const auto* list = hooks->as_array();
  if (list == nullptr) return std::nullopt;
  for (const auto& element : *list) {
    auto hook = read_hook(element);
    if (!hook) return std::nullopt;
    plugins.hooks.push_back(std::move(*hook));
  }
  return plugins;
}

}  // namespace

std::string_view to_string(HookEvent event) noexcept {
  return event == HookEvent::kBeforeTurn ? "before_turn" : "after_turn";
}

// A missing or non-regular file, a failed read and unreadable content all give an empty config
// with no error reported, so no hook runs.
PluginsConfig PluginsConfig::load(const std::filesystem::path& dir) {
  const auto path = dir / ".kavro" / "hooks.toml";
  if (!detail::is_regular_file_followed(path)) return {};
  // The hooks run as commands: a file that leads outside the project is not the project's.
  const auto text = read_project_text(path, dir, "hooks");
  if (!text) return {};
  return read_plugins(*text).value_or(PluginsConfig{});
}

namespace {

std::mutex& before_hook_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::function<void()>& before_hook_fn() {
  static std::function<void()> fn;
  return fn;
}

constinit support::LogTarget kHookLog("kavro_config::hooks");

void log_hook_output(std::string_view command, std::string_view out, std::string_view err) {
  if (out.empty() && err.empty()) return;
  kHookLog.debug("hook output command={} stdout={} stderr={}",
                 support::lazy_log_value([&] { return support::debug_quote(command); }),
                 support::lazy_log_value([&] { return support::debug_quote(out); }),
                 support::lazy_log_value([&] { return support::debug_quote(err); }));
}

// The callback is copied under the lock and called outside it. It may therefore call
// set_before_hook itself without deadlocking, and a replacement made meanwhile does not affect
// this call. stdout is then flushed so text written so far appears before the child runs.
void before_hook() {
  std::function<void()> fn;
  {
    std::lock_guard lock(before_hook_mutex());
    fn = before_hook_fn();
  }
  if (fn) fn();
  std::fflush(stdout);
}

}  // namespace

// This replaces the callback run before each hook; an empty function disables it.
void set_before_hook(std::function<void()> fn) {
  std::lock_guard lock(before_hook_mutex());
  before_hook_fn() = std::move(fn);
}

// Hooks matching the event run one after another in file order, each as sh -lc with its command,
// in cwd and with env set; the first failure stops the rest. A stop request is checked before each
// hook and honoured during the wait.
std::expected<void, ConfigError> run_hooks(
    const PluginsConfig& plugins, HookEvent event, const std::filesystem::path& cwd,
    const std::vector<std::pair<std::string, std::string>>& env, std::stop_token stop) {
  for (const auto& hook : plugins.hooks) {
    if (hook.event != event) continue;
    if (stop.stop_requested()) return std::unexpected(ConfigError::cancelled());
    before_hook();
    support::SpawnOptions options;
    options.program = "sh";
    options.args = {"-lc", hook.command};
    options.cwd = cwd;
    options.env_set = env;
    // Under the full-screen interface the hook keeps off the terminal: no keystrokes to steal,
    // and what it prints goes to the debug log instead of over the frame.
    const bool reserved = support::terminal_reserved();
    if (reserved) {
      options.stdin_mode = support::Stdio::kNull;
      options.stdout_mode = support::Stdio::kPipe;
      options.stderr_mode = support::Stdio::kPipe;
    }
    auto child = support::ChildProcess::spawn(options);
    // Spawn and wait failures are reported as a read error on cwd that carries the process error's
    // message.
    if (!child) return std::unexpected(ConfigError::read(cwd, child.error().message()));
    auto status = [&]() -> std::expected<support::ExitStatus, support::ProcessError> {
      if (reserved) {
        auto collected = child->collect_output(stop, std::nullopt);
        if (!collected) return std::unexpected(std::move(collected.error()));
        log_hook_output(hook.command, collected->out, collected->err);
        return collected->status;
      }
      // wait_until is used only when a stop can be requested; otherwise a plain wait is used.
      return stop.stop_possible() ? child->wait_until(stop, std::nullopt) : child->wait();
    }();
    if (!status) {
      if (status.error().is_cancelled()) {
        // On cancellation the child is handed to leave_running rather than waited for, and the
        // call reports cancelled.
        child->leave_running();
        return std::unexpected(ConfigError::cancelled());
      }
      return std::unexpected(ConfigError::read(cwd, status.error().message()));
    }
    // A non-success status becomes hook_failed with the command and the exit code, which code()
    // may leave absent.
    if (!status->success()) {
      return std::unexpected(ConfigError::hook_failed(hook.command, status->code()));
    }
  }
  return {};
}

}  // namespace kavro::config
