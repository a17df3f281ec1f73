// The early load of the HTTP library and the process's end, in one place.
#include "kavro/cli/process_lifetime.hpp"

#include <cstdio>
#include <cstdlib>

#include "kavro/cli/cli.hpp"
#include "kavro/llm/factory.hpp"

namespace kavro::cli {

ProcessLifetime::ProcessLifetime(std::span<const char* const> args) {
  if (may_be_a_run(args)) llm::preload_http_client();
}

ProcessLifetime::~ProcessLifetime() { llm::finish_http_client_preload(); }

void ProcessLifetime::load_for_run() { llm::preload_http_client(); }

void ProcessLifetime::end(int status) {
  llm::finish_http_client_preload();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  std::exit(status);
#else
  std::fflush(nullptr);
  std::_Exit(status);
#endif
}

}  // namespace kavro::cli
