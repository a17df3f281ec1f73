// Written by hand because the stored key order ("id", "name", "arguments") is not the sorted
// order nlohmann::json would produce, and because a save writes it for every message.
#include "tool_calls_json.hpp"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>
#include <optional>

#include "kavro/support/json.hpp"
#include "kavro/support/utf8.hpp"

namespace kavro::session {
namespace {

void append_json_string(std::string& out, std::string_view text) {
  std::string lossy;
  if (!support::is_valid_utf8(text)) {
    lossy = support::to_utf8_lossy(text);
    text = lossy;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

std::string_view type_name(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "a boolean";
    case nlohmann::json::value_t::string:
      return "a string";
    case nlohmann::json::value_t::array:
      return "an array";
    case nlohmann::json::value_t::object:
      return "an object";
    default:
      return "a number";
  }
}

constexpr std::array<std::string_view, 3> kFields = {"id", "name", "arguments"};

}  // namespace

void write_tool_calls_json(const std::vector<ToolCallRecord>& calls, std::string& out) {
  out.clear();
  out.push_back('[');
  bool first = true;
  for (const auto& call : calls) {
    if (!first) out.push_back(',');
    first = false;
    out.append("{\"id\":");
    append_json_string(out, call.id);
    out.append(",\"name\":");
    append_json_string(out, call.name);
    out.append(",\"arguments\":");
    append_json_string(out, call.arguments);
    out.push_back('}');
  }
  out.push_back(']');
}

std::expected<std::vector<ToolCallRecord>, std::string> parse_tool_calls_json(
    std::string_view text) {
  using nlohmann::json;
  // nlohmann keeps the last of repeated keys silently; the callback sees every key, so
  // repeats of the three fields inside an element object are caught here.
  std::vector<char> open;  // '[' or '{' for every container being parsed
  std::vector<std::array<bool, 3>> seen;
  std::optional<std::string> repeated;
  const json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::array_start:
        open.push_back('[');
        break;
      case json::parse_event_t::object_start:
        open.push_back('{');
        seen.push_back({false, false, false});
        break;
      case json::parse_event_t::array_end:
        open.pop_back();
        break;
      case json::parse_event_t::object_end:
        open.pop_back();
        seen.pop_back();
        break;
      case json::parse_event_t::key:
        if (open.size() == 2 && open[0] == '[' && parsed.is_string()) {
          const auto& key = parsed.get_ref<const std::string&>();
          for (std::size_t i = 0; i < kFields.size(); ++i) {
            if (key == kFields[i]) {
              if (seen.back()[i] && !repeated) repeated = key;
              seen.back()[i] = true;
            }
          }
        }
        break;
      default:
        break;
    }
    return true;
  };

  auto parsed = support::parse_json(text, watch);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const json root = std::move(*parsed);
  if (repeated) return std::unexpected(fmt::format("duplicate field `{}`", *repeated));
  if (!root.is_array()) {
    return std::unexpected(
        fmt::format("invalid type: {}, expected a list of tool calls", type_name(root)));
  }

  std::vector<ToolCallRecord> calls;
  calls.reserve(root.size());
  for (const json& element : root) {
    std::array<std::string, 3> values;
    if (element.is_object()) {
      for (std::size_t i = 0; i < kFields.size(); ++i) {
        const auto it = element.find(kFields[i]);
        if (it == element.end()) {
          return std::unexpected(fmt::format("missing field `{}`", kFields[i]));
        }
        if (!it->is_string()) {
          return std::unexpected(fmt::format("invalid type for `{}`: {}, expected a string",
                                             kFields[i], type_name(*it)));
        }
        values[i] = it->get<std::string>();
      }
    } else if (element.is_array()) {
      if (element.size() != 3) {
        return std::unexpected(fmt::format(
            "invalid length {}, expected a tool call of three elements", element.size()));
      }
      for (std::size_t i = 0; i < 3; ++i) {
        if (!element[i].is_string()) {
          return std::unexpected(fmt::format("invalid type for `{}`: {}, expected a string",
                                             kFields[i], type_name(element[i])));
        }
        values[i] = element[i].get<std::string>();
      }
    } else {
      return std::unexpected(
          fmt::format("invalid type: {}, expected a tool call", type_name(element)));
    }
    calls.push_back(
        ToolCallRecord{std::move(values[0]), std::move(values[1]), std::move(values[2])});
  }
  return calls;
}

}  // namespace kavro::session
