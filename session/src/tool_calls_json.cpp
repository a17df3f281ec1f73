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

// Names the JSON type with its article, to fit messages such as "invalid type: a string, ...".
// Integer, unsigned and floating kinds, and any other value_t, all fall to "a number".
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

// Field names in stored order. Index i is the i-th ToolCallRecord member (id, name, arguments),
// which the duplicate check, the object lookup and the array-form errors all rely on.
constexpr std::array<std::string_view, 3> kFields = {"id", "name", "arguments"};

// Value of one hex digit in either case, or -1 for any other character.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The form write_tool_calls_json writes, read without the JSON library: a session load reads
// one list per assistant message, and the general parser costs about ten times as much. Any
// other text gives nullopt and goes to the general parser, so whatever this accepts is JSON
// that the general parser reads to the same records.
std::optional<std::vector<ToolCallRecord>> parse_written_form(std::string_view text) {
  // Checked once up front because the string reader below copies non-escape bytes raw into the
  // records.
  if (!support::is_valid_utf8(text)) return std::nullopt;
  std::size_t at = 0;
  // Consumes `literal` only on an exact match at `at`. substr clamps at the end, so a remainder
  // that is too short simply fails.
  const auto take = [&](std::string_view literal) {
    if (text.substr(at, literal.size()) != literal) return false;
    at += literal.size();
    return true;
  };
  // Reads one quoted string at `at` and appends its unescaped bytes to `out`. It fails on an
  // unterminated string, a raw control byte or any escape the writer never emits, and
  // parse_written_form then returns nullopt.
  const auto string = [&](std::string& out) {
    if (!take("\"")) return false;
    while (at < text.size()) {
      const char c = text[at++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;  // not allowed raw in JSON
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (at >= text.size()) return false;
      switch (text[at++]) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {  // only the ASCII ones, which the writer uses for control characters
          if (!take("00") || at + 2 > text.size()) return false;
          const int high = hex_value(text[at]);
          const int low = hex_value(text[at + 1]);
          if (high < 0 || high > 7 || low < 0) return false;
          out.push_back(static_cast<char>(high * 16 + low));
          at += 2;
          break;
        }
        default:
          return false;
      }
    }
    return false;
  };

  std::vector<ToolCallRecord> calls;
  // The written form has no whitespace, so any spacing fails a literal and falls back. The at ==
  // text.size() check rejects trailing text after the closing bracket.
  if (!take("[")) return std::nullopt;
  if (take("]")) return at == text.size() ? std::optional(std::move(calls)) : std::nullopt;
  for (;;) {
    ToolCallRecord call;
    // Keys must come in writer order with nothing extra. A reordered, missing or additional key
    // fails here and leaves the element to the general parser.
    if (!take("{\"id\":") || !string(call.id) || !take(",\"name\":") || !string(call.name) ||
        !take(",\"arguments\":") || !string(call.arguments) || !take("}")) {
      return std::nullopt;
    }
    calls.push_back(std::move(call));
    if (take("]")) return at == text.size() ? std::optional(std::move(calls)) : std::nullopt;
    if (!take(",")) return std::nullopt;
  }
}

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
  // Fast path first. On nullopt the full parse also accepts whitespace, other key orders, extra
  // keys and the array form.
  if (auto written = parse_written_form(text)) return std::move(*written);
  using nlohmann::json;
  // nlohmann keeps the last of repeated keys silently; the callback sees every key, so
  // repeats of the three fields inside an element object are caught here.
  std::vector<char> open;  // '[' or '{' for every container being parsed
  // One flag triple per open object, indexed like kFields. It is pushed and popped with `open`, so
  // each nested object tracks its own keys.
  std::vector<std::array<bool, 3>> seen;
  std::optional<std::string> repeated;
  // Returns true for every event, so nothing is dropped from the result. Only the first repeated
  // name is kept. For example [{"id":"a","id":"b",...}] sets `repeated` to "id".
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
        // Depth 2 with '[' outermost means a key of an element object directly inside the root
        // array. Keys deeper down, or under a root object, are not checked.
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
  // A repeated field is reported only after the text parsed as JSON, and before the root type is
  // checked.
  if (repeated) return std::unexpected(fmt::format("duplicate field `{}`", *repeated));
  if (!root.is_array()) {
    return std::unexpected(
        fmt::format("invalid type: {}, expected a list of tool calls", type_name(root)));
  }

  std::vector<ToolCallRecord> calls;
  calls.reserve(root.size());
  // An object element is looked up by name, so key order and extra keys do not matter. An array
  // element must hold exactly three strings in kFields order. The first bad element fails the
  // whole list.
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
