// TOML text into the value tree through toml++, and the one rendering of a parse error.
#include "kavro/config/toml_reader.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <sstream>

#include "kavro/support/utf8.hpp"

namespace kavro::config {
namespace {

// Renders a toml++ value through its stream operator. This is how dates, times and date-times
// reach the tree as strings.
template <typename T>
std::string node_text(const T& node) {
  std::ostringstream out;
  out << node;
  return out.str();
}

// Copies the toml++ tree recursively, and every node gets the same source pointer. Table entries
// go through Value::set, so they end up sorted by key rather than in file order. A node of type
// none becomes an empty Value.
Value convert(const toml::node& node, const SourcePtr& source) {
  switch (node.type()) {
    case toml::node_type::table: {
      Value t = Value::table(source);
      for (const auto& [key, child] : *node.as_table()) {
        t.set(std::string(key.str()), convert(child, source));
      }
      return t;
    }
    case toml::node_type::array: {
      Value a = Value::array(source);
      for (const toml::node& child : *node.as_array()) a.push_back(convert(child, source));
      return a;
    }
    case toml::node_type::string:
      return Value::string(node.as_string()->get(), source);
    case toml::node_type::integer:
      return Value::number(Number{node.as_integer()->get()}, source);
    case toml::node_type::floating_point:
      return Value::number(Number{node.as_floating_point()->get()}, source);
    case toml::node_type::boolean:
      return Value::boolean(node.as_boolean()->get(), source);
    case toml::node_type::date:
      return Value::string(node_text(node.as_date()->get()), source);
    case toml::node_type::time:
      return Value::string(node_text(node.as_time()->get()), source);
    case toml::node_type::date_time:
      return Value::string(node_text(node.as_date_time()->get()), source);
    case toml::node_type::none:
      break;
  }
  return Value::empty(source);
}

// Line `line` (from 1) of `text`, without its line end.
std::string_view line_of(std::string_view text, std::size_t line) {
  std::size_t start = 0;
  for (std::size_t n = 1; n < line; ++n) {
    const std::size_t nl = text.find('\n', start);
    // A line number past the end of the text gives an empty view rather than an error, so the
    // message still prints, just with a blank source line.
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  std::string_view rest = text.substr(start);
  rest = rest.substr(0, rest.find('\n'));
  // Dropping the CR keeps a stray "\r" from a CRLF file out of the quoted line.
  if (rest.ends_with('\r')) rest.remove_suffix(1);
  return rest;
}

}  // namespace

std::string format_toml_parse_error(std::string_view text, std::size_t line, std::size_t column,
                                    std::string_view description) {
  // A zero position is clamped to 1, so column - 1 below cannot wrap around to a huge count of
  // spaces.
  if (line == 0) line = 1;
  if (column == 0) column = 1;
  const std::string number = std::to_string(line);
  const std::string gutter(number.size(), ' ');
  // Invalid bytes in the source line are replaced, so the message itself stays valid UTF-8.
  const std::string quoted = support::to_utf8_lossy(line_of(text, line));
  return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}^\n{}", line,
                     column, gutter, number, quoted, gutter, std::string(column - 1, ' '),
                     description);
}

// toml++ reports failures by throwing here. A parse_error gets the positioned message with a
// caret. Any other exception gets a single prefixed line.
std::expected<Value, std::string> parse_toml(std::string_view text, SourcePtr source) {
  try {
    toml::table table = toml::parse(text);
    return convert(table, source);
  } catch (const toml::parse_error& e) {
    return std::unexpected(format_toml_parse_error(text, e.source().begin.line,
                                                   e.source().begin.column, e.description()));
  } catch (const std::exception& e) {
    return std::unexpected(std::string("TOML parse error: ") + e.what());
  }
}

}  // namespace kavro::config
