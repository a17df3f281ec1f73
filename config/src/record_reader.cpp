// Reads a merged tree of values into the typed record. One scheme for every record: a table
// is read by key (unknown keys skipped), an array by position; the first bad value ends the
// read with its key path and the layer that supplied it.
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "kavro/config/config.hpp"
#include "kavro/support/utf8.hpp"

namespace kavro::config {
namespace {

using Result = std::optional<ReadError>;  // nullopt: the field was read

// ---- field readers ----

std::expected<bool, ReadError> read_bool(const Value& v) {
  if (v.kind() == Value::Kind::kBool) return v.as_bool();
  return std::unexpected(ReadError::invalid_type(v, "a boolean"));
}

template <typename U>
std::expected<U, ReadError> read_unsigned(const Value& v, const char* expected) {
  if (v.kind() != Value::Kind::kNumber) {
    return std::unexpected(ReadError::invalid_type(v, expected));
  }
  return std::visit(
      [&](auto n) -> std::expected<U, ReadError> {
        using T = decltype(n);
        if constexpr (std::is_floating_point_v<T>) {
          return std::unexpected(ReadError::invalid_type(v, expected));
        } else {
          if constexpr (std::is_signed_v<T>) {
            if (n < 0) return std::unexpected(ReadError::invalid_value(v, expected));
          }
          if (static_cast<std::uint64_t>(n) > std::numeric_limits<U>::max()) {
            return std::unexpected(ReadError::invalid_value(v, expected));
          }
          return static_cast<U>(n);
        }
      },
      v.as_number());
}

// Nearest f32; a finite value beyond the f32 range becomes the infinity of its sign, except
// that values within half a step above the largest float round down to it.
float narrow_to_f32(double d) {
  constexpr double kMax = std::numeric_limits<float>::max();
  if (std::isfinite(d) && std::fabs(d) > kMax) {
    const double limit = kMax + std::ldexp(1.0, 103);  // halfway to the next power
    const float big = std::fabs(d) < limit ? std::numeric_limits<float>::max()
                                           : std::numeric_limits<float>::infinity();
    return d < 0 ? -big : big;
  }
  return static_cast<float>(d);
}

std::expected<float, ReadError> read_f32(const Value& v) {
  if (v.kind() != Value::Kind::kNumber) return std::unexpected(ReadError::invalid_type(v, "f32"));
  return std::visit(
      [](auto n) -> float {
        using T = decltype(n);
        if constexpr (std::is_same_v<T, float>) {
          return n;
        } else if constexpr (std::is_same_v<T, double>) {
          return narrow_to_f32(n);
        } else {
          return static_cast<float>(n);
        }
      },
      v.as_number());
}

std::expected<std::string, ReadError> read_string(const Value& v) {
  if (v.kind() == Value::Kind::kString) return v.as_string();
  if (v.kind() == Value::Kind::kChar) {
    std::string s;
    support::append_utf8(s, v.as_char());
    return s;
  }
  return std::unexpected(ReadError::invalid_type(v, "a string"));
}

std::expected<std::optional<std::string>, ReadError> read_optional_string(const Value& v) {
  if (v.kind() == Value::Kind::kEmpty) return std::optional<std::string>();
  auto s = read_string(v);
  if (!s) return std::unexpected(std::move(s.error()));
  return std::optional<std::string>(std::move(*s));
}

std::expected<std::vector<std::string>, ReadError> read_string_list(const Value& v) {
  if (!v.is_array()) return std::unexpected(ReadError::invalid_type(v, "a list of strings"));
  std::vector<std::string> out;
  for (std::size_t i = 0; i < v.items().size(); ++i) {
    auto s = read_string(v.items()[i]);
    if (!s) {
      return std::unexpected(
          std::move(s.error()).with_prefix(std::to_string(i)).with_source_if_unset(v.source()));
    }
    out.push_back(std::move(*s));
  }
  return out;
}

template <typename E>
std::expected<E, ReadError> read_enum(const Value& v, const char* expected,
                                      std::initializer_list<E> variants) {
  std::vector<std::string> names;
  for (E e : variants) names.emplace_back(to_string(e));
  if (v.kind() == Value::Kind::kString) {
    for (E e : variants) {
      if (to_string(e) == v.as_string()) return e;
    }
    ReadError err = ReadError::unknown_variant(v.as_string(), std::move(names));
    err.source = v.source();
    return std::unexpected(std::move(err));
  }
  if (v.is_table()) {
    // A table names a variant with content, which none of these enumerations has.
    if (v.entries().empty()) return std::unexpected(ReadError::invalid_type(v, expected));
    const TableEntry& first = v.entries().front();
    ReadError err = [&] {
      for (E e : variants) {
        if (to_string(e) == first.key) {
          return ReadError::invalid_type(first.value, "a unit variant");
        }
      }
      ReadError unknown = ReadError::unknown_variant(first.key, std::move(names));
      unknown.source = first.value.source();
      return unknown;
    }();
    return std::unexpected(std::move(err).with_prefix(first.key).with_source_if_unset(v.source()));
  }
  return std::unexpected(ReadError::invalid_type(v, expected));
}

// Assigns the read value to `out` or hands back the error.
template <typename T>
Result assign(std::expected<T, ReadError> r, T& out) {
  if (!r) return std::move(r.error());
  out = std::move(*r);
  return std::nullopt;
}

// ---- the record scheme ----

template <typename R>
struct FieldSpec {
  std::string_view key;
  Result (*read)(const Value&, R&);
  bool has_default;  // the default is the member's initial value in R{}
};

template <typename R, std::size_t N>
std::expected<R, ReadError> read_record(const Value& v, std::string_view name,
                                        const std::array<FieldSpec<R>, N>& fields) {
  R out{};
  if (v.is_table()) {
    std::array<bool, N> seen{};
    for (const TableEntry& entry : v.entries()) {
      for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].key != entry.key) continue;
        if (Result err = fields[i].read(entry.value, out)) {
          return std::unexpected(
              std::move(*err).with_prefix(entry.key).with_source_if_unset(v.source()));
        }
        seen[i] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (!seen[i] && !fields[i].has_default) {
        return std::unexpected(
            ReadError::missing_field(std::string(fields[i].key)).with_source_if_unset(v.source()));
      }
    }
    return out;
  }
  if (v.is_array()) {
    const auto& items = v.items();
    for (std::size_t i = 0; i < N && i < items.size(); ++i) {
      if (Result err = fields[i].read(items[i], out)) {
        return std::unexpected(
            std::move(*err).with_prefix(std::to_string(i)).with_source_if_unset(v.source()));
      }
    }
    for (std::size_t i = items.size(); i < N; ++i) {
      if (!fields[i].has_default) {
        const std::string expected = "struct " + std::string(name) + " with " + std::to_string(N) +
                                     (N == 1 ? " element" : " elements");
        return std::unexpected(
            ReadError::invalid_length(items.size(), expected).with_source_if_unset(v.source()));
      }
    }
    return out;
  }
  return std::unexpected(ReadError::invalid_type(v, "struct " + std::string(name)));
}

#define KAVRO_FIELD(R, member, reader, has_default)                                      \
  FieldSpec<R> {                                                                         \
#member, [](const Value& v,                                                          \
                R& out) -> Result { return assign(reader(v), out.member); }, has_default \
  }

std::expected<std::uint32_t, ReadError> read_u32(const Value& v) {
  return read_unsigned<std::uint32_t>(v, "u32");
}
std::expected<std::uint64_t, ReadError> read_u64(const Value& v) {
  return read_unsigned<std::uint64_t>(v, "u64");
}
std::expected<std::size_t, ReadError> read_usize(const Value& v) {
  return read_unsigned<std::size_t>(v, "usize");
}
std::expected<UiTheme, ReadError> read_ui_theme(const Value& v) {
  return read_enum(v, "enum UiTheme", {UiTheme::kAuto, UiTheme::kDark, UiTheme::kLight});
}
std::expected<ShellSandboxMode, ReadError> read_sandbox(const Value& v) {
  return read_enum(v, "enum ShellSandboxMode",
                   {ShellSandboxMode::kOff, ShellSandboxMode::kRestricted});
}
std::expected<SessionStorage, ReadError> read_storage(const Value& v) {
  return read_enum(v, "enum SessionStorage", {SessionStorage::kSqlite, SessionStorage::kJson});
}

std::expected<ProviderMap, ReadError> read_providers(const Value& v) {
  if (!v.is_table()) {
    return std::unexpected(ReadError::invalid_type(v, "a map of provider names to entries"));
  }
  ProviderMap out;
  for (const TableEntry& entry : v.entries()) {
    auto provider = ProviderConfig::from_tree(entry.value);
    if (!provider) {
      return std::unexpected(
          std::move(provider.error()).with_prefix(entry.key).with_source_if_unset(v.source()));
    }
    out.emplace(entry.key, std::move(*provider));
  }
  return out;
}

}  // namespace

std::expected<DefaultsConfig, ReadError> DefaultsConfig::from_tree(const Value& value) {
  static constexpr std::array<FieldSpec<DefaultsConfig>, 5> kFields{
      KAVRO_FIELD(DefaultsConfig, model, read_string, false),
      KAVRO_FIELD(DefaultsConfig, provider, read_string, false),
      KAVRO_FIELD(DefaultsConfig, temperature, read_f32, false),
      KAVRO_FIELD(DefaultsConfig, max_tokens, read_u32, false),
      KAVRO_FIELD(DefaultsConfig, language, read_string, false),
  };
  return read_record(value, "DefaultsConfig", kFields);
}

std::expected<ProviderConfig, ReadError> ProviderConfig::from_tree(const Value& value) {
  static constexpr std::array<FieldSpec<ProviderConfig>, 5> kFields{
      KAVRO_FIELD(ProviderConfig, api_key, read_optional_string, true),
      KAVRO_FIELD(ProviderConfig, api_key_env, read_optional_string, true),
      KAVRO_FIELD(ProviderConfig, base_url, read_optional_string, true),
      KAVRO_FIELD(ProviderConfig, api_style, read_optional_string, true),
      KAVRO_FIELD(ProviderConfig, tool_format, read_optional_string, true),
  };
  return read_record(value, "ProviderConfig", kFields);
}

std::expected<AgentConfig, ReadError> AgentConfig::from_tree(const Value& value) {
  static constexpr std::array<FieldSpec<AgentConfig>, 6> kFields{
      KAVRO_FIELD(AgentConfig, max_turns, read_u32, false),
      KAVRO_FIELD(AgentConfig, max_tool_rounds_per_turn, read_u32, false),
      KAVRO_FIELD(AgentConfig, context_window_tokens, read_u32, false),
      KAVRO_FIELD(AgentConfig, compaction_threshold, read_f32, false),
      KAVRO_FIELD(AgentConfig, compaction_keep_messages, read_u32, false),
      KAVRO_FIELD(AgentConfig, compaction_summary_max_tokens, read_u32, false),
  };
  return read_record(value, "AgentConfig", kFields);
}

std::expected<ShellToolConfig, ReadError> ShellToolConfig::from_tree(const Value& value) {
  static constexpr std::array<FieldSpec<ShellToolConfig>, 4> kFields{
      KAVRO_FIELD(ShellToolConfig, enabled, read_bool, false),
      KAVRO_FIELD(ShellToolConfig, timeout_secs, read_u64, false),
      KAVRO_FIELD(ShellToolConfig, sandbox, read_sandbox, true),
      KAVRO_FIELD(ShellToolConfig, allowlist, read_string_list, true),
  };
  return read_record(value, "ShellToolConfig", kFields);
}

std::expected<EnabledToolConfig, ReadError> EnabledToolConfig::from_tree(const Value& value) {
  static constexpr std::array<FieldSpec<EnabledToolConfig>, 1> kFields{
      KAVRO_FIELD(EnabledToolConfig, enabled, read_bool, false),
  };
  return read_record(value, "EnabledToolConfig", kFields);
}

std::expected<GrepToolConfig, ReadError> GrepToolConfig::from_tree(const Value& value) {
  static constexpr std::array<FieldSpec<GrepToolConfig>, 2> kFields{
      KAVRO_FIELD(GrepToolConfig, max_matches, read_usize, false),
      KAVRO_FIELD(GrepToolConfig, max_files, read_usize, false),
  };
  return read_record(value, "GrepToolConfig", kFields);
}

std::expected<ToolsConfig, ReadError> ToolsConfig::from_tree(const Value& value) {
  static constexpr std::array<FieldSpec<ToolsConfig>, 4> kFields{
      KAVRO_FIELD(ToolsConfig, shell, ShellToolConfig::from_tree, false),
      KAVRO_FIELD(ToolsConfig, write, EnabledToolConfig::from_tree, false),
      KAVRO_FIELD(ToolsConfig, web_search, EnabledToolConfig::from_tree, false),
      KAVRO_FIELD(ToolsConfig, grep, GrepToolConfig::from_tree, true),
  };
  return read_record(value, "ToolsConfig", kFields);
}

std::expected<UiConfig, ReadError> UiConfig::from_tree(const Value& value) {
  static constexpr std::array<FieldSpec<UiConfig>, 3> kFields{
      KAVRO_FIELD(UiConfig, theme, read_ui_theme, false),
      KAVRO_FIELD(UiConfig, show_tool_output, read_bool, false),
      KAVRO_FIELD(UiConfig, confirm_destructive, read_bool, false),
  };
  return read_record(value, "UiConfig", kFields);
}

std::expected<SessionConfig, ReadError> SessionConfig::from_tree(const Value& value) {
  static constexpr std::array<FieldSpec<SessionConfig>, 2> kFields{
      KAVRO_FIELD(SessionConfig, storage, read_storage, false),
      KAVRO_FIELD(SessionConfig, dir, read_string, false),
  };
  return read_record(value, "SessionConfig", kFields);
}

std::expected<Config, ReadError> Config::from_tree(const Value& value) {
  // Every section has a default; a missing `providers` means no provider at all.
  static constexpr std::array<FieldSpec<Config>, 6> kFields{
      KAVRO_FIELD(Config, defaults, DefaultsConfig::from_tree, true),
      KAVRO_FIELD(Config, providers, read_providers, true),
      KAVRO_FIELD(Config, agent, AgentConfig::from_tree, true),
      KAVRO_FIELD(Config, tools, ToolsConfig::from_tree, true),
      KAVRO_FIELD(Config, ui, UiConfig::from_tree, true),
      KAVRO_FIELD(Config, session, SessionConfig::from_tree, true),
  };
  return read_record(value, "Config", kFields);
}

#undef KAVRO_FIELD

}  // namespace kavro::config
