// MCP servers run in process groups of their own, so the terminal's Ctrl+C does not reach
// them. When kavro itself dies of SIGINT, SIGTERM or SIGHUP (print mode and the line interface
// install no handler of their own), no destructor runs; this clean-up kills the servers'
// groups first, with whatever the servers started, so none is left behind, then lets the
// signal take its previous course. (SIGKILL cannot be caught: the servers themselves are
// started to die with kavro, see SpawnOptions::die_with_parent.)
#pragma once

#include <sys/types.h>

namespace kavro::mcp {

// Installs the handler for SIGINT, SIGTERM and SIGHUP once (later calls do nothing); a signal
// that was ignored stays ignored. The handler kills every registered group with SIGKILL,
// restores the signal's previous disposition and raises it again, so the process still ends as
// it would have. Async-signal-safe in the handler.
void install_interrupt_cleanup();

// Registers a process group to kill; returns a slot for unregister_process_group, or -1 when
// every slot is taken (the group is then only killed by its owner). Thread-safe.
[[nodiscard]] int register_process_group(pid_t pgid) noexcept;
// Forgets the group in `slot` (no effect for -1). Call before the group is killed and reaped,
// so a reaped id is never signalled.
void unregister_process_group(int slot) noexcept;

}  // namespace kavro::mcp
