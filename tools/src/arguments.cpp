// Argument readers shared by the tools, so every tool treats mistyped values alike.
#include "kavro/tools/arguments.hpp"

namespace kavro::tools {
namespace {

// Returns a pointer into args, or null when args is not a JSON object or has no such key. The
// pointer stays valid only while args lives unchanged.
const nlohmann::json* find_arg(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> string_arg(const nlohmann::json& args, std::string_view key) {
  const auto* value = find_arg(args, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get_ref<const std::string&>();
}

// Accepts only JSON integers. An unsigned value is returned as is, and a signed one only when it
// is zero or more. So -1, 3.5 and "7" all give nullopt, just like a missing key.
std::optional<std::uint64_t> uint_arg(const nlohmann::json& args, std::string_view key) {
  const auto* value = find_arg(args, key);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    const auto v = value->get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

std::optional<bool> bool_arg(const nlohmann::json& args, std::string_view key) {
  const auto* value = find_arg(args, key);
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

}  // namespace kavro::tools
