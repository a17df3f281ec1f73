// One process-wide flag, read by whoever starts a child process.
#include "kavro/support/terminal_reserved.hpp"

#include <atomic>

namespace kavro::support {
namespace {
std::atomic<bool> g_reserved{false};
}  // namespace

void set_terminal_reserved(bool reserved) noexcept { g_reserved.store(reserved); }
bool terminal_reserved() noexcept { return g_reserved.load(); }

}  // namespace kavro::support
