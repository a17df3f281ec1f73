// How the kavro process starts its slowest step early and how it ends.
//
// Loading the HTTP library (libcurl and the thirty-odd libraries it pulls in) takes longer than
// anything else before a run's first request, and only runs talk to a model. So the load starts
// on a thread of its own as soon as the words of the command line may select a run, before they
// are parsed, or at the latest once the parsed line selects one; it then overlaps logging, the
// configuration, the session store and MCP start-up, and subcommands never pay for it. Exit
// handlers that run while that thread is inside dlopen or the TLS library's set-up crash, so the
// load is joined before anything ends the process, an escaping exception included. By the time
// the main body returns, everything kavro writes is flushed, the store is closed and the run's
// threads and children are stopped; what exit would still do is the libraries' own teardown,
// which costs milliseconds and changes nothing outside the process, so the process ends with
// _Exit. Sanitizer builds exit normally, so their leak checks still run.
//
// Threads: one object, made first thing in `main` and used on the main thread only.
#pragma once

#include <span>

namespace kavro::cli {

class ProcessLifetime {
 public:
  // `args`: the words after the program's name. Starts the load when they may select a run.
  explicit ProcessLifetime(std::span<const char* const> args);
  // Joins the load, for an exception that unwinds out of `main`.
  ~ProcessLifetime();
  ProcessLifetime(const ProcessLifetime&) = delete;
  ProcessLifetime& operator=(const ProcessLifetime&) = delete;

  // The parsed command line selects a run: starts the load unless it has started.
  void load_for_run();

  // Joins the load, flushes every stream and ends the process with `status`.
  [[noreturn]] void end(int status);
};

}  // namespace kavro::cli
