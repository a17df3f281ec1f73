// The refusals are logged because they are the only trace: the Parts leave an unusable
// instruction, rule, skill or hooks file out in silence, and a user whose AGENTS.md links to a
// shared file above the project should be able to find out why it is not used.
#include "kavro/config/project_file.hpp"

#include "kavro/support/log.hpp"
#include "kavro/support/regular_file.hpp"
#include "kavro/support/utf8.hpp"
#include "text_file.hpp"

namespace kavro::config {
namespace {

constinit support::LogTarget kFileLog("kavro_config::files");

}  // namespace

void warn_if_refused(const std::filesystem::path& file, const std::error_code& error,
                     std::string_view what) {
  if (error != support::FileRefusal::kTooLarge && error != support::FileRefusal::kOutsideRoot) {
    return;
  }
  kFileLog.warn("file left out what={} path={} reason={}", what,
                support::to_utf8_lossy(file.native()), error.message());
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
