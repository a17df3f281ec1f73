// The refusals are logged because they are the only trace: an unusable instruction, rule, skill
// or hooks file is otherwise left out in silence, and a user whose AGENTS.md links to a shared
// file above the project should be able to find out why it is not used. The hooks file is read
// at every turn and the skills at every discovery, so each refusal is said once per run: the
// same line again tells the user nothing and buries what does.
#include "kavro/config/project_file.hpp"

#include <mutex>
#include <set>
#include <utility>

#include "kavro/support/log.hpp"
#include "kavro/support/regular_file.hpp"
#include "kavro/support/utf8.hpp"
#include "text_file.hpp"

namespace kavro::config {
namespace {

constinit support::LogTarget kFileLog("kavro_config::files");

// True the first time this process asks about `path` for `reason`.
bool first_time(const std::filesystem::path& path, std::string reason) {
  static std::mutex mutex;
  static std::set<std::pair<std::string, std::string>> said;
  const std::lock_guard lock(mutex);
  return said.emplace(path.native(), std::move(reason)).second;
}

}  // namespace

void warn_if_refused(const std::filesystem::path& file, const std::error_code& error,
                     std::string_view what) {
  if (error != support::FileRefusal::kTooLarge && error != support::FileRefusal::kOutsideRoot &&
      error != support::FileRefusal::kInGitFolder) {
    return;
  }
  if (!first_time(file, error.message())) return;
  kFileLog.warn("file left out what={} path={} reason={}", what,
                support::to_utf8_lossy(file.native()), error.message());
}

void warn_left_out_over_total(const std::filesystem::path& first, std::size_t count,
                              std::size_t bound_bytes) {
  if (!first_time(first, "over the total bound")) return;
  kFileLog.warn("instruction files left out over the total bound first={} count={} bound_bytes={}",
                support::to_utf8_lossy(first.native()), count, bound_bytes);
}

std::optional<std::string> read_project_text(const std::filesystem::path& file,
                                             const std::filesystem::path& project_root,
                                             std::string_view what) {
  auto text = detail::read_utf8_file(file, support::FileScope::within_project(project_root));
  if (!text) {
    warn_if_refused(file, text.error(), what);
    return std::nullopt;
  }
  return std::move(*text);
}

}  // namespace kavro::config
