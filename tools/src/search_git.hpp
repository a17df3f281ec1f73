// Where git keeps the ignore rules that do not live in the work tree: the repository's
// info/exclude file and the user's global excludes file. Read from git's own files, so no git
// program is needed at run time.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kavro::tools {

// Ignore and configuration files larger than this are left out: no real one comes near it,
// and a search must not swallow a huge or endless file a repository ships in their place.
inline constexpr std::size_t kRulesFileLimit = 16 * 1024 * 1024;

// Whole content of `path` taken relative to the folder handle `dir` (AT_FDCWD: the current
// directory; an absolute path ignores `dir`), or why it was not read: it cannot be read, is not
// a regular file (a FIFO, a device) or is larger than kRulesFileLimit
// (support::FileRefusal::kTooLarge). Such a file counts as absent and is never waited for. A
// link at the end of `path` is followed only with `follow_link`.
[[nodiscard]] std::expected<std::string, std::error_code> read_text_file_at(int dir,
                                                                            const std::string& path,
                                                                            bool follow_link);
// The same for a name the listing of `dir` has just shown as a regular file of its own: the
// look before the open is spared.
[[nodiscard]] std::expected<std::string, std::error_code> read_listed_text_file_at(
    int dir, const std::string& name);
// The same for one of the user's own files, which may be a link (dotfile managers make them
// links).
[[nodiscard]] std::expected<std::string, std::error_code> read_text_file(const std::string& path);

// The info/exclude file of the repository whose ".git" entry (a folder, or a file holding
// "gitdir: ...") sits in `work_tree`, taken relative to `dir` ("" is `dir` itself). The answer
// is absolute or, like `work_tree`, relative to `dir`. Linked work trees use their common git
// folder.
[[nodiscard]] std::string git_exclude_file(int dir, const std::string& work_tree);

// The global excludes file: core.excludesFile from the user's git configuration
// ($XDG_CONFIG_HOME/git/config or ~/.config/git/config, then ~/.gitconfig; the last one
// set wins), else $XDG_CONFIG_HOME/git/ignore or ~/.config/git/ignore. Nothing when neither
// HOME nor XDG_CONFIG_HOME gives a place.
[[nodiscard]] std::optional<std::string> git_global_excludes_file();

// The last value of core.excludesFile in one git configuration text, if any.
[[nodiscard]] std::optional<std::string> excludes_file_setting(std::string_view config_text);

}  // namespace kavro::tools
