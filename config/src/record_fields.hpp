// The one table of configuration keys. Each record lists its keys once, in declared order,
// with how each is read from a tree of values, turned back into one, and written as TOML;
// the reader (`from_tree`), the lowest load layer (`to_tree`) and `config_to_toml` all walk
// this table, so a new key is added here and nowhere else.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kavro/config/config.hpp"
#include "kavro/config/toml_writer.hpp"
#include "kavro/config/value.hpp"
#include "kavro/support/utf8.hpp"
#include "toml_emitter.hpp"

namespace kavro::config::detail {

using FieldResult = std::optional<ReadError>;  // nullopt: the field was read

// Where the TOML writer stands: the table path of the record being written.
struct EmitContext {
  // Every write goes through this emitter, held by reference, so a context is used only while its
  // emitter exists.
  TomlEmitter& out;
  // Read by codecs while writing, as SecretTextCodec does with mask_secrets.
  TomlWriteOptions options;
  // A stack of table names: RecordCodec and ProvidersCodec push a key before writing a nested
  // record and pop it after, so its entries must stay valid until then.
  std::vector<std::string_view> path;
};
using EmitResult = std::optional<TomlWriteError>;

// Every value of the lowest layer is tagged as a built-in default.
inline Value default_value(Value v) {
  v.set_source(Source::defaults());
  return v;
}

// ---- scalar codecs: read, to_value, emit ----

struct FlagCodec {
  using Type = bool;
  // Only a boolean value is accepted; strings and numbers are never converted.
  static std::expected<bool, ReadError> read(const Value& v) {
    if (v.kind() == Value::Kind::kBool) return v.as_bool();
    return std::unexpected(ReadError::invalid_type(v, "a boolean"));
  }
  static Value to_value(bool b) { return Value::boolean(b, Source::defaults()); }
  static EmitResult emit(EmitContext& c, std::string_view key, bool b) {
    c.out.boolean(key, b);
    return std::nullopt;
  }
};

// kExpected is the type name used in every error this codec raises, such as "u32".
template <typename U, const char* kExpected>
struct UnsignedCodec {
  using Type = U;
  // Floats are rejected as invalid_type even when whole, while negatives and values above U's
  // maximum are invalid_value: for u32, 3.0 is an invalid type, and both -1 and 4294967296 are
  // invalid values.
  static std::expected<U, ReadError> read(const Value& v) {
    if (v.kind() != Value::Kind::kNumber) {
      return std::unexpected(ReadError::invalid_type(v, kExpected));
    }
    return std::visit(
        [&](auto n) -> std::expected<U, ReadError> {
          using T = decltype(n);
          if constexpr (std::is_floating_point_v<T>) {
            return std::unexpected(ReadError::invalid_type(v, kExpected));
          } else {
            if constexpr (std::is_signed_v<T>) {
              if (n < 0) return std::unexpected(ReadError::invalid_value(v, kExpected));
            }
            // After the negative check n is not below zero, so the widening cast keeps its value.
            if (static_cast<std::uint64_t>(n) > std::numeric_limits<U>::max()) {
              return std::unexpected(ReadError::invalid_value(v, kExpected));
            }
            return static_cast<U>(n);
          }
        },
        v.as_number());
  }
  // A 4-byte U is stored as a u32 number and any other as u64, so usize follows the width of
  // std::size_t.
  static Value to_value(U n) {
    if constexpr (sizeof(U) == 4) {
      return Value::number(Number{static_cast<std::uint32_t>(n)}, Source::defaults());
    } else {
      return Value::number(Number{static_cast<std::uint64_t>(n)}, Source::defaults());
    }
  }
  // Only the 64-bit path forwards a result from the emitter; the 32-bit write always reports
  // success.
  static EmitResult emit(EmitContext& c, std::string_view key, U n) {
    if constexpr (sizeof(U) == 4) {
      c.out.u32(key, static_cast<std::uint32_t>(n));
      return std::nullopt;
    } else {
      return c.out.u64(key, static_cast<std::uint64_t>(n));
    }
  }
};
inline constexpr char kU32Name[] = "u32";
inline constexpr char kU64Name[] = "u64";
inline constexpr char kUsizeName[] = "usize";
using U32Codec = UnsignedCodec<std::uint32_t, kU32Name>;
using U64Codec = UnsignedCodec<std::uint64_t, kU64Name>;
using UsizeCodec = UnsignedCodec<std::size_t, kUsizeName>;

struct F32Codec {
  using Type = float;
  // Nearest f32; a finite value beyond the f32 range becomes the infinity of its sign,
  // except that values within half a step above the largest float round down to it.
  static float narrow(double d) {
    constexpr double kMax = std::numeric_limits<float>::max();
    if (std::isfinite(d) && std::fabs(d) > kMax) {
      // With kMax near 3.40282e38, 3.5e38 lies beyond the limit and becomes infinity, -3.5e38
      // becomes minus infinity, and kMax plus 2^102 rounds down to the largest float.
      const double limit = kMax + std::ldexp(1.0, 103);  // halfway to the next power
      const float big = std::fabs(d) < limit ? std::numeric_limits<float>::max()
                                             : std::numeric_limits<float>::infinity();
      return d < 0 ? -big : big;
    }
    // In-range values, NaN and infinities go through the plain conversion.
    return static_cast<float>(d);
  }
  // Every number kind is accepted and no range error is raised; integers are converted with
  // static_cast, which may round large ones.
  static std::expected<float, ReadError> read(const Value& v) {
    if (v.kind() != Value::Kind::kNumber) {
      return std::unexpected(ReadError::invalid_type(v, "f32"));
    }
    return std::visit(
        [](auto n) -> float {
          using T = decltype(n);
          if constexpr (std::is_same_v<T, float>) {
            return n;
          } else if constexpr (std::is_same_v<T, double>) {
            return narrow(n);
          } else {
            return static_cast<float>(n);
          }
        },
        v.as_number());
  }
  static Value to_value(float f) { return Value::number(Number{f}, Source::defaults()); }
  static EmitResult emit(EmitContext& c, std::string_view key, float f) {
    c.out.f32(key, f);
    return std::nullopt;
  }
};

// A single character value is also accepted and becomes its one-character UTF-8 string.
struct TextCodec {
  using Type = std::string;
  static std::expected<std::string, ReadError> read(const Value& v) {
    if (v.kind() == Value::Kind::kString) return v.as_string();
    if (v.kind() == Value::Kind::kChar) {
      std::string s;
      support::append_utf8(s, v.as_char());
      return s;
    }
    return std::unexpected(ReadError::invalid_type(v, "a string"));
  }
  static Value to_value(const std::string& s) { return Value::string(s, Source::defaults()); }
  static EmitResult emit(EmitContext& c, std::string_view key, const std::string& s) {
    c.out.string(key, s);
    return std::nullopt;
  }
};

// Absent reads back absent: it becomes an empty value in the tree and is left out of TOML.
// A secret is written masked when the options ask for it and it is not blank.
template <bool kSecret>
struct OptionalTextCodec {
  using Type = std::optional<std::string>;
  static std::expected<Type, ReadError> read(const Value& v) {
    // An empty value, as written by to_value for an absent text, reads back as nullopt.
    if (v.kind() == Value::Kind::kEmpty) return Type();
    auto s = TextCodec::read(v);
    if (!s) return std::unexpected(std::move(s.error()));
    return Type(std::move(*s));
  }
  static Value to_value(const Type& s) {
    return s ? TextCodec::to_value(*s) : Value::empty(Source::defaults());
  }
  // Absent writes nothing. Masking needs all three: a secret field, mask_secrets set, and text
  // that is not blank after trimming, so "  " is written as it is.
  static EmitResult emit(EmitContext& c, std::string_view key, const Type& s) {
    if (!s) return std::nullopt;
    if (kSecret && c.options.mask_secrets && !support::trim(*s).empty()) {
      c.out.string(key, kMaskedSecret);
    } else {
      c.out.string(key, *s);
    }
    return std::nullopt;
  }
};
using OptionalTextCodecPlain = OptionalTextCodec<false>;
using SecretTextCodec = OptionalTextCodec<true>;

struct TextListCodec {
  using Type = std::vector<std::string>;
  static std::expected<Type, ReadError> read(const Value& v) {
    // Each element must be a string; the first that is not stops the read. For a second element
    // that is an integer, the key path gains "1" and takes the list's source if the element had
    // none.
    if (!v.is_array()) return std::unexpected(ReadError::invalid_type(v, "a list of strings"));
    Type out;
    for (std::size_t i = 0; i < v.items().size(); ++i) {
      auto s = TextCodec::read(v.items()[i]);
      if (!s) {
        return std::unexpected(
            std::move(s.error()).with_prefix(std::to_string(i)).with_source_if_unset(v.source()));
      }
      out.push_back(std::move(*s));
    }
    return out;
  }
  static Value to_value(const Type& items) {
    Value list = Value::array(Source::defaults());
    for (const std::string& item : items) list.push_back(TextCodec::to_value(item));
    return list;
  }
  static EmitResult emit(EmitContext& c, std::string_view key, const Type& items) {
    c.out.string_array(key, items);
    return std::nullopt;
  }
};

// A unit-variant enumeration written as its lower-case name.
template <typename E, const char* kExpected, E... kVariants>
struct EnumCodec {
  using Type = E;
  // A string must equal one variant's to_string name exactly, otherwise unknown_variant lists
  // every name in template order.
  static std::expected<E, ReadError> read(const Value& v) {
    std::vector<std::string> names;
    for (E e : {kVariants...}) names.emplace_back(to_string(e));
    if (v.kind() == Value::Kind::kString) {
      for (E e : {kVariants...}) {
        if (to_string(e) == v.as_string()) return e;
      }
      ReadError err = ReadError::unknown_variant(v.as_string(), std::move(names));
      err.source = v.source();
      return std::unexpected(std::move(err));
    }
    if (v.is_table()) {
      // A table names a variant with content, which none of these enumerations has.
      if (v.entries().empty()) return std::unexpected(ReadError::invalid_type(v, kExpected));
      const TableEntry& first = v.entries().front();
      // Only the first entry is examined: a known name gets "expected a unit variant" at its
      // value, an unknown one gets unknown_variant; either error gains that entry's key in its
      // path.
      ReadError err = [&] {
        for (E e : {kVariants...}) {
          if (to_string(e) == first.key) {
            return ReadError::invalid_type(first.value, "a unit variant");
          }
        }
        ReadError unknown = ReadError::unknown_variant(first.key, std::move(names));
        unknown.source = first.value.source();
        return unknown;
      }();
      return std::unexpected(
          std::move(err).with_prefix(first.key).with_source_if_unset(v.source()));
    }
    return std::unexpected(ReadError::invalid_type(v, kExpected));
  }
  static Value to_value(E e) {
    return Value::string(std::string(to_string(e)), Source::defaults());
  }
  static EmitResult emit(EmitContext& c, std::string_view key, E e) {
    c.out.string(key, to_string(e));
    return std::nullopt;
  }
};
inline constexpr char kUiThemeName[] = "enum UiTheme";
inline constexpr char kSandboxName[] = "enum ShellSandboxMode";
inline constexpr char kStorageName[] = "enum SessionStorage";
using UiThemeCodec =
    EnumCodec<UiTheme, kUiThemeName, UiTheme::kAuto, UiTheme::kDark, UiTheme::kLight>;
using SandboxCodec = EnumCodec<ShellSandboxMode, kSandboxName, ShellSandboxMode::kOff,
                               ShellSandboxMode::kRestricted>;
using StorageCodec =
    EnumCodec<SessionStorage, kStorageName, SessionStorage::kSqlite, SessionStorage::kJson>;

// ---- the field table ----

template <typename R>
struct FieldSpec {
  // Matched exactly against table keys when reading, and written as the TOML key.
  std::string_view key;
  bool has_default;  // the default is the member's initial value in R{}
  bool is_table;     // written as a TOML table of its own, after the record's plain keys
  // Stores into the record's member and returns nullopt, or returns the error and leaves the
  // member unchanged.
  FieldResult (*read)(const Value&, R&);
  Value (*to_value)(const R&);
  EmitResult (*emit)(EmitContext&, std::string_view key, const R&);
};

// Pulls the record type out of a pointer-to-member type, so field<> needs only the member pointer.
template <typename T>
struct MemberOf;
template <typename R, typename M>
struct MemberOf<M R::*> {
  using Record = R;
};

// A codec without a kTable member does not satisfy this, so is_table is true only for RecordCodec
// and ProvidersCodec.
template <typename Codec>
concept TableCodec = Codec::kTable;

// The member pointer is a template argument, so each field gets its own captureless lambdas,
// converted to plain function pointers; that keeps every kFields array constexpr.
template <typename Codec, auto kMember>
constexpr FieldSpec<typename MemberOf<decltype(kMember)>::Record> field(std::string_view key,
                                                                        bool has_default) {
  using R = typename MemberOf<decltype(kMember)>::Record;
  return FieldSpec<R>{
      key,
      has_default,
      TableCodec<Codec>,
      [](const Value& v, R& out) -> FieldResult {
        auto r = Codec::read(v);
        if (!r) return std::move(r.error());
        out.*kMember = std::move(*r);
        return std::nullopt;
      },
      [](const R& r) { return Codec::to_value(r.*kMember); },
      [](EmitContext& c, std::string_view k, const R& r) { return Codec::emit(c, k, r.*kMember); },
  };
}

// Each record's name (as read errors name it) and its keys in declared order.
template <typename R>
struct RecordFields;

// One scheme for every record: a table is read by key (unknown keys skipped), an array by
// position; the first bad value ends the read with its key path and the layer that supplied it.
template <typename R>
std::expected<R, ReadError> read_record(const Value& v) {
  constexpr auto& fields = RecordFields<R>::kFields;
  constexpr std::size_t n = fields.size();
  R out{};
  if (v.is_table()) {
    std::array<bool, n> seen{};
    // Entries are taken in input order and each is searched for among the fields; an entry
    // matching no field falls out of the inner loop, so unknown keys are skipped.
    for (const TableEntry& entry : v.entries()) {
      for (std::size_t i = 0; i < n; ++i) {
        if (fields[i].key != entry.key) continue;
        if (FieldResult err = fields[i].read(entry.value, out)) {
          return std::unexpected(
              std::move(*err).with_prefix(entry.key).with_source_if_unset(v.source()));
        }
        seen[i] = true;
        break;
      }
    }
    // Runs after every entry has been read, so a bad value is reported before a missing field, and
    // the first missing field in declared order is named.
    for (std::size_t i = 0; i < n; ++i) {
      if (!seen[i] && !fields[i].has_default) {
        return std::unexpected(
            ReadError::missing_field(std::string(fields[i].key)).with_source_if_unset(v.source()));
      }
    }
    return out;
  }
  const std::string name(RecordFields<R>::kName);
  if (v.is_array()) {
    const auto& items = v.items();
    // Items map to fields in declared order; items beyond the field count are ignored.
    for (std::size_t i = 0; i < n && i < items.size(); ++i) {
      if (FieldResult err = fields[i].read(items[i], out)) {
        return std::unexpected(
            std::move(*err).with_prefix(std::to_string(i)).with_source_if_unset(v.source()));
      }
    }
    // UiConfig, with three fields and none defaulted, read from ["dark"] fails: "invalid length: 1
    // element read, expected struct UiConfig with 3 elements". ShellToolConfig from [true, 30]
    // succeeds, as sandbox and allowlist have defaults.
    for (std::size_t i = items.size(); i < n; ++i) {
      if (!fields[i].has_default) {
        const std::string expected =
            "struct " + name + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
        return std::unexpected(
            ReadError::invalid_length(items.size(), expected).with_source_if_unset(v.source()));
      }
    }
    return out;
  }
  // Neither a table nor an array, such as a bare number, fails against "struct" and the record's
  // name.
  return std::unexpected(ReadError::invalid_type(v, "struct " + name));
}

// Nothing is widened or narrowed here, and an absent optional text becomes an empty value so
// it reads back absent.
template <typename R>
Value record_to_tree(const R& r) {
  Value t = Value::table(Source::defaults());
  // Keys are set in declared order, and nested records become nested tables through their codecs.
  for (const FieldSpec<R>& f : RecordFields<R>::kFields) t.set(std::string(f.key), f.to_value(r));
  return t;
}

// The record's header and plain keys, then its nested tables. A record without plain keys
// (the root, [tools]) gets no header of its own.
template <typename R>
EmitResult emit_record(EmitContext& c, const R& r) {
  bool has_keys = false;
  // True when at least one field is plain; a record whose fields are all tables gets no header.
  for (const FieldSpec<R>& f : RecordFields<R>::kFields) has_keys = has_keys || !f.is_table;
  if (has_keys) c.out.table(c.path);
  // Two passes, plain keys first and tables second, since in TOML any key written after a table
  // header would belong to that table.
  for (bool tables : {false, true}) {
    for (const FieldSpec<R>& f : RecordFields<R>::kFields) {
      if (f.is_table != tables) continue;
      if (EmitResult err = f.emit(c, f.key, r)) return err;
    }
  }
  return std::nullopt;
}

template <typename R>
struct RecordCodec {
  using Type = R;
  // Marks every nested record as a table of its own for FieldSpec::is_table.
  static constexpr bool kTable = true;
  static std::expected<R, ReadError> read(const Value& v) { return read_record<R>(v); }
  static Value to_value(const R& r) { return record_to_tree(r); }
  // The key is popped on both outcomes, so the path is as it was when the call returns.
  static EmitResult emit(EmitContext& c, std::string_view key, const R& r) {
    c.path.push_back(key);
    EmitResult err = emit_record(c, r);
    c.path.pop_back();
    return err;
  }
};

// Provider entries by name; the map defines no order callers may rely on.
struct ProvidersCodec {
  using Type = ProviderMap;
  static constexpr bool kTable = true;
  // Every ProviderConfig field has a default, so an empty entry table reads as a provider with
  // nothing set. A bad entry's path gains the provider's name, and the enclosing read adds
  // "providers".
  static std::expected<ProviderMap, ReadError> read(const Value& v) {
    if (!v.is_table()) {
      return std::unexpected(ReadError::invalid_type(v, "a map of provider names to entries"));
    }
    ProviderMap out;
    for (const TableEntry& entry : v.entries()) {
      auto provider = read_record<ProviderConfig>(entry.value);
      if (!provider) {
        return std::unexpected(
            std::move(provider.error()).with_prefix(entry.key).with_source_if_unset(v.source()));
      }
      out.emplace(entry.key, std::move(*provider));
    }
    return out;
  }
  static Value to_value(const ProviderMap& map) {
    Value t = Value::table(Source::defaults());
    for (const auto& [name, entry] : map) t.set(name, record_to_tree(entry));
    return t;
  }
  static EmitResult emit(EmitContext& c, std::string_view key, const ProviderMap& map) {
    c.path.push_back(key);
    // A table without keys is still written, as its header alone.
    if (map.empty()) c.out.table(c.path);
    for (const auto& [name, entry] : map) {
      c.path.push_back(name);
      EmitResult err = emit_record(c, entry);
      c.path.pop_back();
      // On failure both the provider name and the section key are popped, leaving the path as it
      // was found.
      if (err) {
        c.path.pop_back();
        return err;
      }
    }
    c.path.pop_back();
    return std::nullopt;
  }
};

template <>
struct RecordFields<DefaultsConfig> {
  using R = DefaultsConfig;
  static constexpr std::string_view kName = "DefaultsConfig";
  // Each key is required only when a [defaults] table is present, since Config gives the whole
  // section a default.
  static constexpr std::array kFields{
      field<TextCodec, &R::model>("model", false),
      field<TextCodec, &R::provider>("provider", false),
      field<F32Codec, &R::temperature>("temperature", false),
      field<U32Codec, &R::max_tokens>("max_tokens", false),
      field<TextCodec, &R::language>("language", false),
  };
};

template <>
struct RecordFields<ProviderConfig> {
  using R = ProviderConfig;
  static constexpr std::string_view kName = "ProviderConfig";
  // All keys are optional, so an empty provider table is valid.
  static constexpr std::array kFields{
      field<SecretTextCodec, &R::api_key>("api_key", true),
      field<OptionalTextCodecPlain, &R::api_key_env>("api_key_env", true),
      field<OptionalTextCodecPlain, &R::base_url>("base_url", true),
      field<OptionalTextCodecPlain, &R::api_style>("api_style", true),
      field<OptionalTextCodecPlain, &R::tool_format>("tool_format", true),
  };
};

template <>
struct RecordFields<AgentConfig> {
  using R = AgentConfig;
  static constexpr std::string_view kName = "AgentConfig";
  static constexpr std::array kFields{
      field<U32Codec, &R::max_turns>("max_turns", false),
      field<U32Codec, &R::max_tool_rounds_per_turn>("max_tool_rounds_per_turn", false),
      field<U32Codec, &R::context_window_tokens>("context_window_tokens", false),
      field<F32Codec, &R::compaction_threshold>("compaction_threshold", false),
      field<U32Codec, &R::compaction_keep_messages>("compaction_keep_messages", false),
      field<U32Codec, &R::compaction_summary_max_tokens>("compaction_summary_max_tokens", false),
  };
};

template <>
struct RecordFields<ShellToolConfig> {
  using R = ShellToolConfig;
  static constexpr std::string_view kName = "ShellToolConfig";
  // Sandbox and allowlist may be left out; enabled and timeout_secs must be given.
  static constexpr std::array kFields{
      field<FlagCodec, &R::enabled>("enabled", false),
      field<U64Codec, &R::timeout_secs>("timeout_secs", false),
      field<SandboxCodec, &R::sandbox>("sandbox", true),
      field<TextListCodec, &R::allowlist>("allowlist", true),
  };
};

template <>
struct RecordFields<EnabledToolConfig> {
  using R = EnabledToolConfig;
  static constexpr std::string_view kName = "EnabledToolConfig";
  static constexpr std::array kFields{
      field<FlagCodec, &R::enabled>("enabled", false),
  };
};

template <>
struct RecordFields<GrepToolConfig> {
  using R = GrepToolConfig;
  static constexpr std::string_view kName = "GrepToolConfig";
  static constexpr std::array kFields{
      field<UsizeCodec, &R::max_matches>("max_matches", false),
      field<UsizeCodec, &R::max_files>("max_files", false),
  };
};

template <>
struct RecordFields<ToolsConfig> {
  using R = ToolsConfig;
  static constexpr std::string_view kName = "ToolsConfig";
  // Grep is the only tool section that may be left out; shell, write and web_search must appear
  // whenever [tools] is given.
  static constexpr std::array kFields{
      field<RecordCodec<ShellToolConfig>, &R::shell>("shell", false),
      field<RecordCodec<EnabledToolConfig>, &R::write>("write", false),
      field<RecordCodec<EnabledToolConfig>, &R::web_search>("web_search", false),
      field<RecordCodec<GrepToolConfig>, &R::grep>("grep", true),
  };
};

template <>
struct RecordFields<UiConfig> {
  using R = UiConfig;
  static constexpr std::string_view kName = "UiConfig";
  static constexpr std::array kFields{
      field<UiThemeCodec, &R::theme>("theme", false),
      field<FlagCodec, &R::show_tool_output>("show_tool_output", false),
      field<FlagCodec, &R::confirm_destructive>("confirm_destructive", false),
  };
};

template <>
struct RecordFields<SessionConfig> {
  using R = SessionConfig;
  static constexpr std::string_view kName = "SessionConfig";
  static constexpr std::array kFields{
      field<StorageCodec, &R::storage>("storage", false),
      field<TextCodec, &R::dir>("dir", false),
  };
};

// Every section has a default; a missing `providers` means no provider at all.
template <>
struct RecordFields<Config> {
  using R = Config;
  static constexpr std::string_view kName = "Config";
  // This order is both the positional order for reading an array and the order in which sections
  // are written.
  static constexpr std::array kFields{
      field<RecordCodec<DefaultsConfig>, &R::defaults>("defaults", true),
      field<ProvidersCodec, &R::providers>("providers", true),
      field<RecordCodec<AgentConfig>, &R::agent>("agent", true),
      field<RecordCodec<ToolsConfig>, &R::tools>("tools", true),
      field<RecordCodec<UiConfig>, &R::ui>("ui", true),
      field<RecordCodec<SessionConfig>, &R::session>("session", true),
  };
};

}  // namespace kavro::config::detail
