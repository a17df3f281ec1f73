// Texts of the layered reader's errors.
#include "kavro/config/read_error.hpp"

#include <fmt/format.h>

namespace kavro::config {

// description() returns the text unchanged for this kind.
ReadError ReadError::message(std::string text, SourcePtr source) {
  ReadError e;
  e.kind = Kind::kMessage;
  e.text = std::move(text);
  e.source = std::move(source);
  return e;
}

namespace {

// A value that is not what the field expects; it points at where the value came from.
ReadError mismatch(ReadError::Kind kind, const Value& found, std::string expected) {
  ReadError e;
  e.kind = kind;
  e.found = found.describe();
  e.expected = std::move(expected);
  // Taking the found value's source lets to_string say which layer supplied the bad value.
  e.source = found.source();
  return e;
}

}  // namespace

ReadError ReadError::invalid_type(const Value& found, std::string expected) {
  return mismatch(Kind::kInvalidType, found, std::move(expected));
}

ReadError ReadError::invalid_value(const Value& found, std::string expected) {
  return mismatch(Kind::kInvalidValue, found, std::move(expected));
}

// No source is set here; callers attach one with with_source_if_unset, typically the enclosing
// array's.
ReadError ReadError::invalid_length(std::size_t length, std::string expected) {
  ReadError e;
  e.kind = Kind::kInvalidLength;
  e.length = length;
  e.expected = std::move(expected);
  return e;
}

ReadError ReadError::unknown_variant(std::string found, std::vector<std::string> variants) {
  ReadError e;
  e.kind = Kind::kUnknownVariant;
  e.found = std::move(found);
  e.variants = std::move(variants);
  return e;
}

// The key is kept in `found`, which description() reads for this kind.
ReadError ReadError::missing_field(std::string key) {
  ReadError e;
  e.kind = Kind::kMissingField;
  e.found = std::move(key);
  return e;
}

// For kUnknownVariant with found "blue" and variants {"auto", "dark"} this gives: unknown variant
// "blue", expected one of "auto", "dark".
std::string ReadError::description() const {
  switch (kind) {
    case Kind::kMessage:
      return text;
    case Kind::kInvalidType:
      return fmt::format("invalid type: found {}, expected {}", found, expected);
    case Kind::kInvalidValue:
      return fmt::format("invalid value: found {}, expected {}", found, expected);
    case Kind::kInvalidLength:
      return fmt::format("invalid length: {} element{} read, expected {}", length,
                         length == 1 ? "" : "s", expected);
    case Kind::kUnknownVariant: {
      std::string names;
      for (std::size_t i = 0; i < variants.size(); ++i) {
        names += fmt::format("{}\"{}\"", i == 0 ? "" : ", ", variants[i]);
      }
      return fmt::format("unknown variant \"{}\", expected one of {}", found, names);
    }
    case Kind::kMissingField:
      return fmt::format("missing field \"{}\"", found);
  }
  return {};
}

// Description first, then the key path, rendered by the source's key_text (or a default Source's
// when there is none), then the source's own description appended.
std::string ReadError::to_string() const {
  std::string out = description();
  if (!path.empty()) {
    const std::string key = source ? source->key_text(path) : Source{}.key_text(path);
    out += fmt::format(" for key \"{}\"", key);
  }
  if (source) out += source->describe();
  return out;
}

// Inserting at the front lets each enclosing level add its key as the error travels outward: "1",
// then "allowlist", then "shell" gives the path shell, allowlist, 1. Taking *this as an rvalue
// allows chaining on a returned error.
ReadError&& ReadError::with_prefix(std::string key) && {
  path.insert(path.begin(), std::move(key));
  return std::move(*this);
}

// The innermost source that was set wins; outer levels only fill a gap.
ReadError&& ReadError::with_source_if_unset(const SourcePtr& s) && {
  if (!source) source = s;
  return std::move(*this);
}

// Errors are joined one per line, with no trailing newline.
std::string render_read_errors(const std::vector<ReadError>& errors) {
  std::string out;
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) out += '\n';
    out += errors[i].to_string();
  }
  return out;
}

}  // namespace kavro::config
