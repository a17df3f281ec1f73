// `config show|init`: the merged configuration with its sources, and the user template.
#include <fmt/format.h>

#include "kavro/cli/commands.hpp"
#include "kavro/cli/error_report.hpp"
#include "kavro/config/toml_writer.hpp"
#include "kavro/config/user_template.hpp"
#include "kavro/texts/ui_text.hpp"

namespace kavro::cli {

// init_user_config yields the path and whether the file was newly written; that flag picks between
// the "created" and "exists" messages, each with the path filled in.
Status config_init() {
  auto created = config::init_user_config();
  if (!created) {
    return std::unexpected(to_error(created.error()).context("initialize user configuration"));
  }
  const auto& [path, is_new] = *created;
  return print_out(texts::ui_text_args(is_new ? texts::UiKey("config_init_created")
                                              : texts::UiKey("config_init_exists"),
                                       {{"path", path.string()}}) +
                   "\n");
}

Status config_show(const config::LoadedConfig& loaded) {
  // The title goes out first, and a failed write returns before the configuration is serialized.
  if (auto printed = print_out(texts::ui_text("config_show_title") + "\n\n"); !printed) {
    return printed;
  }
  // API keys are shown masked: this output is for reading and pasting, not for reloading.
  auto toml = config::config_to_toml(loaded.config, {.mask_secrets = true});
  if (!toml) {
    // Only the serializer's message is kept, with this step named as context.
    return std::unexpected(support::Error(toml.error().message()).context("serialize config"));
  }
  // The TOML ends with exactly one newline, then one more for a blank line before the paths; empty
  // TOML gives just "\n".
  if (!toml->empty() && !toml->ends_with('\n')) *toml += '\n';
  *toml += '\n';

  // The error_code form keeps is_regular_file from throwing; on error it reports false, so the
  // placeholder text is shown.
  std::error_code ec;
  const std::string none = texts::ui_text("config_path_none");
  // A project config path is shown only if it names an existing regular file.
  const std::string project_config =
      loaded.project_config_path &&
              std::filesystem::is_regular_file(*loaded.project_config_path, ec)
          ? loaded.project_config_path->string()
          : none;
  const std::string project_root = loaded.project_root ? loaded.project_root->string() : none;
  *toml += texts::ui_text("config_show_paths_title") + "\n";
  // Each path line is indented two spaces, with the localized label before the value.
  const auto line = [](texts::UiKey key, const std::string& value) {
    return fmt::format("  {}: {}\n", texts::ui_text(key), value);
  };
  *toml += line("config_path_user", loaded.user_config_path.string());
  *toml += line("config_path_project", project_config);
  *toml += line("config_path_cwd", loaded.cwd.string());
  *toml += line("config_path_project_root", project_root);
  // Everything after the title goes out in a single write.
  return print_out(*toml);
}

}  // namespace kavro::cli
