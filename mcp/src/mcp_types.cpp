// Strict readers for what an MCP server answers. A record comes as an object read by key or
// as an array read by position; a present key with the wrong type is an error, never a
// default, so a server bug shows up as a named failure.
#include "kavro/mcp/mcp_types.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <optional>

namespace kavro::mcp {
namespace {

using nlohmann::json;

// Turns the answers to tools/list entries and tools/call into McpToolInfo, McpContentBlock and
// McpToolCallResult. Fields checks a record's shape once, accepting an object or an array whose
// length is within bounds, then serves each field by key or by position. read_string turns one
// field into a string and treats an absent field as empty or as an error, as the caller chooses.
// Every error is returned as text naming the field or record and, through describe, what was
// actually found.
std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.dump());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case json::value_t::string:
      return fmt::format("string {}", value.dump());
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string wrong_type(std::string_view field, const json& value, std::string_view expected) {
  return fmt::format("invalid type for `{}`: {}, expected {}", field, describe(value), expected);
}

// A field of the record: looked up by key in an object or by position in an array.
class Fields {
 public:
  Fields(const json& value, std::string_view record, std::size_t min_len, std::size_t max_len)
      : value_(value) {
    // Any object is accepted, so unknown keys are ignored and missing ones are left to the field
    // readers.
    if (value.is_object()) return;
    if (value.is_array()) {
      // With bounds 2 and 3, a one-element array gives "invalid length 1, expected struct
      // McpToolInfo with 2 or 3 elements". With a lower bound of 0, the text says "at most"
      // instead.
      if (value.size() < min_len || value.size() > max_len) {
        error_ = min_len == 0
                     ? fmt::format("invalid length {}, expected struct {} with at most {} elements",
                                   value.size(), record, max_len)
                     : fmt::format("invalid length {}, expected struct {} with {} or {} elements",
                                   value.size(), record, min_len, max_len);
      }
      return;
    }
    // A string "x" given where McpToolInfo is expected produces `invalid type: string "x",
    // expected struct McpToolInfo`.
    error_ = fmt::format("invalid type: {}, expected struct {}", describe(value), record);
  }

  [[nodiscard]] const std::optional<std::string>& error() const { return error_; }

  // nullptr when the field is absent.
  [[nodiscard]] const json* get(std::string_view key, std::size_t index) const {
    // In an array, an index past the end counts as absent; since the length was checked, that can
    // only happen for trailing fields the record allows to be left out.
    if (value_.is_object()) {
      auto it = value_.find(key);
      return it == value_.end() ? nullptr : &*it;
    }
    return index < value_.size() ? &value_[index] : nullptr;
  }

 private:
  const json& value_;
  std::optional<std::string> error_;
};

// A present field that is not a string is always an error, even when the field is optional;
// "name": 5 gives "invalid type for `name`: integer `5`, expected a string".
std::expected<std::string, std::string> read_string(const json* field, std::string_view key,
                                                    bool required) {
  if (field == nullptr) {
    if (required) return std::unexpected(fmt::format("missing field `{}`", key));
    return std::string();
  }
  if (!field->is_string()) return std::unexpected(wrong_type(key, *field, "a string"));
  return field->get<std::string>();
}

}  // namespace

// name and description are required. inputSchema may be any JSON value and becomes null when
// absent.
std::expected<McpToolInfo, std::string> McpToolInfo::from_value(const json& value) {
  Fields fields(value, "McpToolInfo", 2, 3);
  if (fields.error()) return std::unexpected(*fields.error());
  auto name = read_string(fields.get("name", 0), "name", true);
  if (!name) return std::unexpected(name.error());
  auto description = read_string(fields.get("description", 1), "description", true);
  if (!description) return std::unexpected(description.error());
  const json* schema = fields.get("inputSchema", 2);
  return McpToolInfo{std::move(*name), std::move(*description), schema ? *schema : json()};
}

// Both fields are optional, so {} or [] gives a block with empty type and empty text.
std::expected<McpContentBlock, std::string> McpContentBlock::from_value(const json& value) {
  Fields fields(value, "McpContentBlock", 0, 2);
  if (fields.error()) return std::unexpected(*fields.error());
  auto type = read_string(fields.get("type", 0), "type", false);
  if (!type) return std::unexpected(type.error());
  auto text = read_string(fields.get("text", 1), "text", false);
  if (!text) return std::unexpected(text.error());
  return McpContentBlock{std::move(*type), std::move(*text)};
}

// A missing content gives no blocks, and a missing isError leaves is_error as the struct
// initialises it. One bad block fails the whole result.
std::expected<McpToolCallResult, std::string> McpToolCallResult::from_value(const json& value) {
  Fields fields(value, "McpToolCallResult", 0, 2);
  if (fields.error()) return std::unexpected(*fields.error());
  McpToolCallResult result;
  if (const json* content = fields.get("content", 0)) {
    if (!content->is_array()) return std::unexpected(wrong_type("content", *content, "a sequence"));
    for (const json& item : *content) {
      auto block = McpContentBlock::from_value(item);
      if (!block) return std::unexpected(block.error());
      result.content.push_back(std::move(*block));
    }
  }
  if (const json* is_error = fields.get("isError", 1)) {
    if (!is_error->is_boolean()) {
      return std::unexpected(wrong_type("isError", *is_error, "a boolean"));
    }
    result.is_error = is_error->get<bool>();
  }
  return result;
}

// Only blocks typed "text" or untyped are joined, with '\n' between them. Blocks "a", an image and
// an untyped "b" give "a\nb", and an empty text block still adds its separator.
std::string tool_result_text(const McpToolCallResult& result) {
  std::string text;
  bool first = true;
  for (const McpContentBlock& block : result.content) {
    if (block.type != "text" && !block.type.empty()) continue;
    if (!first) text += '\n';
    text += block.text;
    first = false;
  }
  return text;
}

}  // namespace kavro::mcp
