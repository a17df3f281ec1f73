// Children that must not outlive kavro, however it ends (SIGKILL included), are started with
// fork and exec instead of posix_spawn: only a forked child can ask the kernel, before it runs
// the program, to be killed when its parent goes (PR_SET_PDEATHSIG).
#pragma once

#include <sys/types.h>

#include <array>
#include <expected>
#include <string>
#include <vector>

namespace kavro::support::detail {

// Everything the child needs, prepared in advance: between fork and exec the child of a
// multi-threaded process may only make async-signal-safe calls (no allocation, no locks).
struct TiedSpawnPlan {
  // Full paths to try in order, as the search path gives them for a bare program name.
  std::vector<std::string> candidates;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;  // nullptr: stay in this process's directory
  // For standard input, output and error: a descriptor to put there, or -1.
  std::array<int, 3> dup_from{-1, -1, -1};
  // For standard input, output and error: /dev/null goes there (when dup_from is -1).
  std::array<bool, 3> null{false, false, false};
  bool own_process_group = false;
};

// The search-path candidates for `program`, as posix_spawnp and execvp look: a name with a "/"
// as it is, otherwise each folder of PATH (the system's default path when PATH is unset).
[[nodiscard]] std::vector<std::string> program_candidates(const std::string& program);

// Starts the child on a thread that lives as long as the process, because the kernel sends the
// parent-death signal when the thread that forked ends, not the process. The child is killed
// with SIGKILL when this process ends; its signal mask is empty, SIGPIPE and every handled
// signal are back to their default actions. Returns the pid, or the errno of the step that
// failed (exec, chdir, ...). Thread-safe.
[[nodiscard]] std::expected<pid_t, int> spawn_tied(const TiedSpawnPlan& plan);

}  // namespace kavro::support::detail
