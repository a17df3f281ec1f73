// toml++ is used directly here rather than through the value tree because the MCP file's
// messages point at the offending text, which needs the parser's source positions.
#include "mcp_config_text.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <optional>

#include "kavro/config/toml_reader.hpp"
#include "kavro/config/toml_writer.hpp"

namespace kavro::config::detail {
namespace {

constexpr std::string_view kServerStruct = "struct McpServer";
constexpr std::string_view kServerArray = "struct McpServer with 4 elements";
constexpr std::string_view kString = "a string";
constexpr std::string_view kSequence = "a sequence";
constexpr std::string_view kPair = "a tuple of size 2";

// The first shape problem met while reading: its message, the node whose source position the final
// message points at, and the dotted key path such as servers.0.args.1.
struct Fault {
  std::string description;
  // Points into the parsed toml::table that parse_mcp_config owns, so a Fault is only used before
  // that call returns.
  const toml::node* at;
  std::string key;
};

template <typename T>
using Read = std::expected<T, Fault>;

// Names the found value for "found ..." texts: scalars carry their value, so an integer 5 gives
// "integer 5" and a string gives its text in quotes, while containers and dates give only their
// kind; a node of type none falls out of the switch to "value".
std::string describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return fmt::format("string \"{}\"", node.as_string()->get());
    case toml::node_type::integer:
      return fmt::format("integer {}", node.as_integer()->get());
    case toml::node_type::floating_point:
      return fmt::format("float {}", node.as_floating_point()->get());
    case toml::node_type::boolean:
      return fmt::format("boolean {}", node.as_boolean()->get() ? "true" : "false");
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "date-time";
    case toml::node_type::none:
      break;
  }
  return "value";
}

// Gives, for example, "invalid type: found integer 5, expected a string", pointing at the
// offending node itself.
std::unexpected<Fault> invalid_type(const toml::node& node, std::string_view expected,
                                    std::string key) {
  return std::unexpected(
      Fault{fmt::format("invalid type: found {}, expected {}", describe(node), expected), &node,
            std::move(key)});
}

// Points at the whole array, since no single element is at fault; the plural follows the count, so
// 1 gives "1 element read" and 0 gives "0 elements read".
std::unexpected<Fault> invalid_length(const toml::array& array, std::string_view expected,
                                      std::string key) {
  return std::unexpected(Fault{fmt::format("invalid length: {} element{} read, expected {}",
                                           array.size(), array.size() == 1 ? "" : "s", expected),
                               &array, std::move(key)});
}

std::string sub_key(const std::string& key, std::string_view part) {
  return key + "." + std::string(part);
}
// sub_key("servers", 2) gives "servers.2"; indexes count from zero, as in the file's arrays.
std::string sub_key(const std::string& key, std::size_t index) {
  return key + "." + std::to_string(index);
}

Read<std::string> read_string(const toml::node& node, const std::string& key) {
  if (const auto* s = node.as_string()) return s->get();
  return invalid_type(node, kString, key);
}

// An empty array reads as an empty list; the first non-string element stops the read, with a key
// such as servers.0.args.3.
Read<std::vector<std::string>> read_args(const toml::node& node, const std::string& key) {
  const auto* array = node.as_array();
  if (array == nullptr) return invalid_type(node, kSequence, key);
  std::vector<std::string> args;
  for (std::size_t i = 0; i < array->size(); ++i) {
    auto arg = read_string(*array->get(i), sub_key(key, i));
    if (!arg) return std::unexpected(std::move(arg.error()));
    args.push_back(std::move(*arg));
  }
  return args;
}

// Each element is an inner array whose first two entries are the name and the value, so [["A",
// "1"]] gives one pair A=1; an inner array of one element fails as invalid_length pointing at that
// inner array.
Read<std::vector<std::pair<std::string, std::string>>> read_env(const toml::node& node,
                                                                const std::string& key) {
  const auto* array = node.as_array();
  if (array == nullptr) return invalid_type(node, kSequence, key);
  std::vector<std::pair<std::string, std::string>> env;
  for (std::size_t i = 0; i < array->size(); ++i) {
    const toml::node& element = *array->get(i);
    const std::string element_key = sub_key(key, i);
    const auto* pair = element.as_array();
    if (pair == nullptr) return invalid_type(element, kPair, element_key);
    if (pair->size() < 2) return invalid_length(*pair, kPair, element_key);
    // Elements after the second are not looked at.
    auto name = read_string(*pair->get(0), sub_key(element_key, 0));
    if (!name) return std::unexpected(std::move(name.error()));
    auto value = read_string(*pair->get(1), sub_key(element_key, 1));
    if (!value) return std::unexpected(std::move(value.error()));
    env.emplace_back(std::move(*name), std::move(*value));
  }
  return env;
}

// Orders by line, then by column, of where each node begins; the sort below uses it as its
// less-than.
bool before_in_file(const toml::node* a, const toml::node* b) {
  const auto& pa = a->source().begin;
  const auto& pb = b->source().begin;
  return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
}

// Keys other than name, command, args and env are skipped. Args and env keep their empty defaults
// when absent. The missing-field checks run only after every present key has been read, so a bad
// value is reported before a missing field.
Read<McpServer> read_server_table(const toml::table& table, const std::string& key) {
  // toml++ keeps keys sorted; the first fault must be the first in the file.
  std::vector<std::pair<std::string_view, const toml::node*>> entries;
  // The string_view keys point into the table, which outlives this function's use of them.
  for (const auto& [k, v] : table) entries.emplace_back(k.str(), &v);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return before_in_file(a.second, b.second); });
  McpServer server;
  bool has_name = false;
  bool has_command = false;
  for (const auto& [name, node] : entries) {
    const std::string field_key = sub_key(key, name);
    if (name == "name") {
      auto v = read_string(*node, field_key);
      if (!v) return std::unexpected(std::move(v.error()));
      server.name = std::move(*v);
      has_name = true;
    } else if (name == "command") {
      auto v = read_string(*node, field_key);
      if (!v) return std::unexpected(std::move(v.error()));
      server.command = std::move(*v);
      has_command = true;
    } else if (name == "args") {
      auto v = read_args(*node, field_key);
      if (!v) return std::unexpected(std::move(v.error()));
      server.args = std::move(*v);
    } else if (name == "env") {
      auto v = read_env(*node, field_key);
      if (!v) return std::unexpected(std::move(v.error()));
      server.env = std::move(*v);
    }
  }
  // A missing field is reported at the server's table, with the server's own key such as
  // "servers.1"; name is checked before command, so a table lacking both reports name.
  for (const auto& [missing, present] : {std::pair{"name", has_name}, {"command", has_command}}) {
    if (!present) {
      return std::unexpected(Fault{fmt::format("missing field \"{}\"", missing), &table, key});
    }
  }
  return server;
}

// The positional form is [name, command, args, env]: the first two are required, the last two
// optional, and elements after the fourth are not read.
Read<McpServer> read_server_array(const toml::array& array, const std::string& key) {
  if (array.size() < 2) return invalid_length(array, kServerArray, key);
  McpServer server;
  auto name = read_string(*array.get(0), sub_key(key, 0));
  if (!name) return std::unexpected(std::move(name.error()));
  server.name = std::move(*name);
  auto command = read_string(*array.get(1), sub_key(key, 1));
  if (!command) return std::unexpected(std::move(command.error()));
  server.command = std::move(*command);
  if (array.size() > 2) {
    auto args = read_args(*array.get(2), sub_key(key, 2));
    if (!args) return std::unexpected(std::move(args.error()));
    server.args = std::move(*args);
  }
  if (array.size() > 3) {
    auto env = read_env(*array.get(3), sub_key(key, 3));
    if (!env) return std::unexpected(std::move(env.error()));
    server.env = std::move(*env);
  }
  return server;
}

// A document without a servers key is an empty list; other top-level keys are ignored. The first
// faulty server stops the read, so no partial list is returned.
Read<McpConfig> read_config(const toml::table& doc) {
  McpConfig config;
  const toml::node* servers = doc.get("servers");
  if (servers == nullptr) return config;
  const auto* list = servers->as_array();
  if (list == nullptr) return invalid_type(*servers, kSequence, "servers");
  for (std::size_t i = 0; i < list->size(); ++i) {
    const toml::node& element = *list->get(i);
    const std::string key = sub_key("servers", i);
    // Tables and arrays are the two server forms; anything else, such as a bare string, is
    // reported against "struct McpServer".
    Read<McpServer> server = element.is_table()   ? read_server_table(*element.as_table(), key)
                             : element.is_array() ? read_server_array(*element.as_array(), key)
                                                  : invalid_type(element, kServerStruct, key);
    if (!server) return std::unexpected(std::move(server.error()));
    config.servers.push_back(std::move(*server));
  }
  return config;
}

// Layout by count: "[]" when empty, inline when one, and otherwise one element a line, indented
// four spaces with a trailing comma, so {"a", "b"} gives "[\n    \"a\",\n    \"b\",\n]".
std::string string_list(const std::vector<std::string>& items) {
  if (items.empty()) return "[]";
  if (items.size() == 1) return "[" + toml_quote(items.front()) + "]";
  std::string out = "[\n";
  for (const auto& item : items) out += "    " + toml_quote(item) + ",\n";
  out += "]";
  return out;
}

// Each pair goes through string_list as a two-element list, so every pair is itself written one
// element a line.
std::string env_list(const std::vector<std::pair<std::string, std::string>>& env) {
  if (env.empty()) return "[]";
  const auto pair = [](const auto& p) { return string_list({p.first, p.second}); };
  if (env.size() == 1) return "[" + pair(env.front()) + "]";
  // Nested lists get no deeper indentation than their parent's elements.
  std::string out = "[\n";
  for (const auto& p : env) out += "    " + pair(p) + ",\n";
  out += "]";
  return out;
}

}  // namespace

std::string_view mcp_template() {
  return "# MCP server configuration for Kavro\n"
         "# Docs: https://modelcontextprotocol.io/\n"
         "\n"
         "[[servers]]\n"
         "name = \"example\"\n"
         "command = \"node\"\n"
         "args = [\"/path/to/mcp-server.js\"]\n";
}

// Syntax errors carry the parser's own position; a non-parse exception has no position, so only
// its text is returned. Shape faults get " for key \"...\"" added and are placed at their node.
std::expected<McpConfig, std::string> parse_mcp_config(std::string_view text) {
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(format_toml_parse_error(text, e.source().begin.line,
                                                   e.source().begin.column, e.description()));
  } catch (const std::exception& e) {
    return std::unexpected(std::string("TOML parse error: ") + e.what());
  }
  auto config = read_config(doc);
  if (config) return std::move(*config);
  const Fault& fault = config.error();
  const std::string description = fmt::format("{} for key \"{}\"", fault.description, fault.key);
  const auto& at = fault.at->source().begin;
  if (at.line == 0) return std::unexpected(description);
  return std::unexpected(format_toml_parse_error(text, at.line, at.column, description));
}

// An empty list is written as "servers = []", which read_config takes back as an empty list.
// Otherwise every server writes all four keys, even empty args and env, with a blank line between
// blocks.
std::string mcp_config_to_toml(const McpConfig& config) {
  if (config.servers.empty()) return "servers = []\n";
  std::string out;
  for (std::size_t i = 0; i < config.servers.size(); ++i) {
    const McpServer& s = config.servers[i];
    if (i > 0) out += "\n";
    out += "[[servers]]\n";
    out += "name = " + toml_quote(s.name) + "\n";
    out += "command = " + toml_quote(s.command) + "\n";
    out += "args = " + string_list(s.args) + "\n";
    out += "env = " + env_list(s.env) + "\n";
  }
  return out;
}

}  // namespace kavro::config::detail
