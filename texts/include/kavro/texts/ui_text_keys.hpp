// The keys of the interface-text catalogue. A text is named by a `UiKey`, which is built from a
// string literal at compile time: a key that is not in `kUiTextKeys` does not compile, so a
// misspelt key can never reach a user as a raw key.
//
// Everything here is constant; any thread may use it.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace kavro::texts {

// Every key of the catalogue, in ascending byte order. Both language tables hold exactly these
// keys in this order (checked where the tables are defined), so a key's index is its row in
// either table. A new text is a key here and one row in each table.
// clang-format off
inline constexpr auto kUiTextKeys = std::to_array<std::string_view>({
    "app_tagline",
    "config_init_created",
    "config_init_exists",
    "config_path_cwd",
    "config_path_none",
    "config_path_project",
    "config_path_project_root",
    "config_path_user",
    "config_show_paths_title",
    "config_show_title",
    "error_config",
    "greeting",
    "slash_clear_desc",
    "slash_compact_desc",
    "slash_copy_desc",
    "slash_copy_last_desc",
    "slash_exit_desc",
    "slash_help_clear",
    "slash_help_compact",
    "slash_help_copy",
    "slash_help_copy_last",
    "slash_help_desc",
    "slash_help_exit",
    "slash_help_help",
    "slash_help_language",
    "slash_help_model",
    "slash_help_provider",
    "slash_help_session_list",
    "slash_help_session_new",
    "slash_help_session_resume",
    "slash_help_skill_list",
    "slash_help_skill_show",
    "slash_help_title",
    "slash_help_tokens",
    "slash_lang_desc",
    "slash_language_changed",
    "slash_language_current",
    "slash_language_desc",
    "slash_language_invalid",
    "slash_model_desc",
    "slash_new_session",
    "slash_provider_desc",
    "slash_quit_desc",
    "slash_resumed_session",
    "slash_saved_sessions",
    "slash_session_cleared",
    "slash_session_compacted",
    "slash_session_line",
    "slash_session_list_desc",
    "slash_session_new_desc",
    "slash_session_resume_desc",
    "slash_skill_line",
    "slash_skill_list_desc",
    "slash_skill_list_title",
    "slash_skill_none",
    "slash_skill_not_found",
    "slash_skill_show_desc",
    "slash_tokens_desc",
    "slash_tokens_none",
    "slash_tokens_report",
    "slash_tokens_turn",
    "slash_unknown_command",
    "tui_agent_task_failed",
    "tui_approval_hidden",
    "tui_cancel_body",
    "tui_cancel_title",
    "tui_chat_title",
    "tui_commands_title",
    "tui_copy_failed",
    "tui_copy_nothing",
    "tui_copy_ok",
    "tui_error_prefix",
    "tui_input_approval",
    "tui_input_cancel",
    "tui_input_normal",
    "tui_input_quit",
    "tui_input_running",
    "tui_quit_body",
    "tui_quit_title",
    "tui_status_bar",
    "tui_status_error",
    "tui_status_idle",
    "tui_status_running",
    "tui_tool_approval_body",
    "tui_tool_approval_title",
    "tui_tool_status_error",
    "tui_tool_status_ok",
    "tui_turn_cancelled",
});
// clang-format on

namespace detail {
// Never defined and not constexpr: reaching it while building a `UiKey` stops the compilation,
// and the compiler names this function in its error.
void ui_text_key_is_not_in_the_catalogue();
}  // namespace detail

// One key of the catalogue. Only a literal that names a key converts to it (at compile time), so
// `ui_text("tui_status_idle")` compiles and `ui_text("tui_status_idel")` does not.
class UiKey {
 public:
  // NOLINTNEXTLINE(google-explicit-constructor): call sites pass the literal itself.
  consteval UiKey(const char* key) : index_(index_of(key)) {}

  // The key at `index` of `kUiTextKeys` (which must be below its size); for code that walks the
  // whole catalogue.
  [[nodiscard]] static constexpr UiKey at(std::size_t index) { return UiKey(index, Unchecked{}); }

  [[nodiscard]] constexpr std::size_t index() const { return index_; }
  [[nodiscard]] constexpr std::string_view name() const { return kUiTextKeys[index_]; }

  friend constexpr bool operator==(UiKey, UiKey) = default;

 private:
  struct Unchecked {};
  constexpr UiKey(std::size_t index, Unchecked) : index_(index) {}

  static consteval std::size_t index_of(std::string_view key) {
    for (std::size_t i = 0; i < kUiTextKeys.size(); ++i) {
      if (kUiTextKeys[i] == key) return i;
    }
    detail::ui_text_key_is_not_in_the_catalogue();
    return 0;
  }

  std::size_t index_;
};

}  // namespace kavro::texts
