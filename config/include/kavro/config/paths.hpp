// Where kavro's per-user and per-project files live. None of these functions creates
// anything or fails: where a directory cannot be determined, a fixed relative path stands in.
// They read only the environment and the file system, hold no state, and may be called from
// any thread (as long as nobody changes the environment at the same time).
//
// Two notions of home are in use on purpose: `expand_home` reads HOME alone, while the
// per-user directories follow the XDG rules and fall back to the password database.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace kavro::config {

// HOME when set and not empty; else the password database's home for the real user id when
// not empty; else nullopt.
[[nodiscard]] std::optional<std::filesystem::path> home_dir();

// XDG_CONFIG_HOME (when absolute) or ~/.config, joined with "kavro";
// ".config/kavro" when there is no home.
[[nodiscard]] std::filesystem::path config_dir();

// XDG_DATA_HOME (when absolute) or ~/.local/share, joined with "kavro";
// ".local/share/kavro" when there is no home.
[[nodiscard]] std::filesystem::path data_dir();

// data_dir() / "logs".
[[nodiscard]] std::filesystem::path log_dir();

// log_dir() / "debug.log".
[[nodiscard]] std::filesystem::path debug_log_path();

// "~/rest" becomes HOME joined with "rest" when HOME is set and valid UTF-8 (an empty HOME
// leaves "rest" relative); every other text comes back unchanged as a path.
[[nodiscard]] std::filesystem::path expand_home(std::string_view text);

// The nearest directory, from the canonical form of `start` upward to "/", that holds a `.git`
// entry of any kind, a `.kavro` directory or an `AGENTS.md` regular file. nullopt when `start`
// cannot be resolved or no directory has a marker. The result is canonical.
[[nodiscard]] std::optional<std::filesystem::path> find_project_root(
    const std::filesystem::path& start);

}  // namespace kavro::config
