// Loggers are looked up by target name so the front end's per-target filter applies to them.
#include "kavro/llm/logging.hpp"

#include <fmt/format.h>

#include <mutex>

#include "kavro/support/utf8.hpp"

namespace kavro::llm {

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  const std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  static std::mutex creating;
  const std::lock_guard lock(creating);
  if (auto existing = spdlog::get(name)) return existing;
  const auto fallback = spdlog::default_logger();
  auto created =
      std::make_shared<spdlog::logger>(name, fallback->sinks().begin(), fallback->sinks().end());
  // Registers it and applies the registry's levels, so a filter set earlier still holds.
  spdlog::initialize_logger(created);
  return created;
}

std::string truncate_for_log(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  return fmt::format("{}… [truncated, total {} bytes]", support::cut_at_char_boundary(text, limit),
                     text.size());
}

}  // namespace kavro::llm
