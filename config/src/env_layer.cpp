// KAVRO_ variables into the value tree: names become key paths ("__" separates levels), values
// are read by a small grammar so lists, numbers and flags can be set from the environment.
#include "env_layer.hpp"

#include <charconv>
#include <optional>

#include "kavro/support/utf8.hpp"

// This is the POSIX environment array, a null-terminated list of "NAME=value" strings, read by
// process_environment.
extern char** environ;

namespace kavro::config {
namespace {

// parse_item refuses any depth above this limit. A long run of nested '[' therefore fails and is
// kept as plain text instead of recursing without bound.
constexpr std::size_t kMaxDepth = 64;  // nesting of lists and tables in one value

bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A bare token is read as a boolean (lowercase only) or a number, or gives nullopt for text. A
// token holding '.' must parse fully as a double, as in "1.5" or "2.5e3". Otherwise it is tried as
// int64, so "1e5", which stops at 'e', stays text, and one leading '+' is dropped, so "+7" reads
// as 7.
std::optional<Value> classify_plain(std::string_view token, const SourcePtr& source) {
  if (token == "true") return Value::boolean(true, source);
  if (token == "false") return Value::boolean(false, source);
  std::string_view digits = token;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-') && token.front() == '+') {
    return std::nullopt;  // "+-1" is text
  }
  const char* first = digits.data();
  const char* last = digits.data() + digits.size();
  if (token.find('.') != std::string_view::npos) {
    double d = 0;
    // Only plain decimal forms: "inf" and "nan" hold no '.', hex is not a chars_format here.
    auto [end, ec] = std::from_chars(first, last, d, std::chars_format::general);
    if (ec == std::errc{} && end == last && !digits.empty()) {
      return Value::number(Number{d}, source);
    }
    return std::nullopt;
  }
  if (!digits.empty()) {
    std::int64_t i = 0;
    auto [end, ec] = std::from_chars(first, last, i);
    if (ec == std::errc{} && end == last) return Value::number(Number{i}, source);
    // A positive integer beyond int64 is retried as uint64, e.g. 18446744073709551615. A too-large
    // negative such as -9223372036854775809 stays text.
    if (ec == std::errc::result_out_of_range && digits.front() != '-') {
      std::uint64_t u = 0;
      auto [uend, uec] = std::from_chars(first, last, u);
      if (uec == std::errc{} && uend == last) return Value::number(Number{u}, source);
    }
  }
  return std::nullopt;
}

// This is a recursive-descent reader with one cursor, pos_. Each parse_* method starts on its
// opening character and leaves pos_ just past its closing one. Any failure returns nullopt, and
// parse_env_value then keeps the whole variable as text. source_ is a reference, so the caller's
// SourcePtr must outlive the parser.
class ValueParser {
 public:
  ValueParser(std::string_view text, const SourcePtr& source) : text_(text), source_(source) {}

  // The whole text as one value, or nullopt when it does not read completely.
  std::optional<Value> parse_whole() {
    skip_ws();
    std::optional<Value> v;
    // Only a value opening with a quote, '[' or '{' is structured. Otherwise the whole trimmed
    // rest, commas included, is one plain token: "a,b" stays the text "a,b", and " 42 " becomes
    // 42.
    if (at('"') || at('[') || at('{')) {
      v = parse_item(0, '\0');
    } else {
      std::string_view rest = support::trim(text_.substr(pos_));
      pos_ = text_.size();
      v = classify_plain(rest, source_);
      if (!v) v = Value::string(std::string(rest), source_);
    }
    if (!v) return std::nullopt;
    skip_ws();
    // Anything after a closed structure, as in [1] x, makes the read fail.
    if (pos_ != text_.size()) return std::nullopt;
    return v;
  }

 private:
  bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  void skip_ws() {
    while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
  }

  // One item inside a container (or a quoted / bracketed top-level value). `close` is the
  // closing character of the enclosing container; a plain item ends before ',' or it.
  std::optional<Value> parse_item(std::size_t depth, char close) {
    if (depth > kMaxDepth) return std::nullopt;
    skip_ws();
    if (at('"')) return parse_quoted();
    if (at('[')) return parse_list(depth);
    if (at('{')) return parse_table(depth);
    const std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != close) ++pos_;
    std::string_view token = support::trim(text_.substr(start, pos_ - start));
    // An empty item, as in "[1,,2]", fails the whole value.
    if (token.empty()) return std::nullopt;
    if (auto v = classify_plain(token, source_)) return v;
    return Value::string(std::string(token), source_);
  }

  // Only \", \\, \/, \n, \t and \r are decoded. A missing closing quote, or a backslash as the
  // last character, gives nullopt.
  std::optional<Value> parse_quoted() {
    ++pos_;  // opening quote
    std::string out;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return Value::string(std::move(out), source_);
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= text_.size()) return std::nullopt;
      switch (const char e = text_[pos_++]) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        default:
          // Any other backslash stays as written.
          out += '\\';
          out += e;
          break;
      }
    }
    return std::nullopt;  // unterminated
  }

  // Items are separated only by commas, and one trailing comma is accepted: "[1,2,]" reads like
  // "[1,2]", while "[1,,]" fails.
  std::optional<Value> parse_list(std::size_t depth) {
    ++pos_;  // '['
    Value list = Value::array(source_);
    skip_ws();
    if (at(']')) {
      ++pos_;
      return list;
    }
    while (true) {
      auto item = parse_item(depth + 1, ']');
      if (!item) return std::nullopt;
      list.push_back(std::move(*item));
      skip_ws();
      if (at(',')) {
        ++pos_;
        skip_ws();
        if (at(']')) {  // trailing comma
          ++pos_;
          return list;
        }
        continue;
      }
      if (at(']')) {
        ++pos_;
        return list;
      }
      // Two items without a comma between them, as in ["a" "b"], end here with a failure.
      return std::nullopt;
    }
  }

  // Keys are quoted or bare. A bare key runs to '=', ',' or '}' and is trimmed, so "{a b = 1}" has
  // the key "a b". Every key needs '=' followed by a non-empty value.
  std::optional<Value> parse_table(std::size_t depth) {
    ++pos_;  // '{'
    Value table = Value::table(source_);
    skip_ws();
    if (at('}')) {
      ++pos_;
      return table;
    }
    while (true) {
      skip_ws();
      std::string key;
      if (at('"')) {
        auto quoted = parse_quoted();
        if (!quoted) return std::nullopt;
        key = quoted->as_string();
      } else {
        const std::size_t start = pos_;
        while (pos_ < text_.size() && text_[pos_] != '=' && text_[pos_] != ',' &&
               text_[pos_] != '}') {
          ++pos_;
        }
        key = std::string(support::trim(text_.substr(start, pos_ - start)));
        if (key.empty()) return std::nullopt;
      }
      skip_ws();
      if (!at('=')) return std::nullopt;
      ++pos_;
      auto item = parse_item(depth + 1, '}');
      if (!item) return std::nullopt;
      table.set(std::move(key), std::move(*item));
      skip_ws();
      if (at(',')) {
        ++pos_;
        skip_ws();
        if (at('}')) {
          ++pos_;
          return table;
        }
        continue;
      }
      if (at('}')) {
        ++pos_;
        return table;
      }
      return std::nullopt;
    }
  }

  std::string_view text_;
  const SourcePtr& source_;
  std::size_t pos_ = 0;
};

}  // namespace

// Each entry is split at its first '=', so "A=b=c" gives the name A and the value "b=c". An entry
// without '=' is kept with an empty value, and a null environ gives an empty list.
EnvVars process_environment() {
  EnvVars vars;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      vars.emplace_back(std::string(entry), std::string());
    } else {
      vars.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
  }
  return vars;
}

// The fallback keeps the text untrimmed, so "[1,2" stays exactly "[1,2", whereas a successful
// plain read is trimmed.
Value parse_env_value(std::string_view text, const SourcePtr& source) {
  ValueParser parser(text, source);
  if (auto v = parser.parse_whole()) return std::move(*v);
  return Value::string(std::string(text), source);
}

// The name is trimmed, then matched against the KAVRO_ prefix in any letter case. Each "__"
// becomes '.', ASCII letters are lowercased, and the result is split on '.'.
// "KAVRO_AGENT__COMPACTION_THRESHOLD" gives ["agent", "compaction_threshold"]. A '.' already in
// the name also splits, and any empty segment rejects the name, as with "KAVRO_" or "KAVRO_A____B"
// (which becomes "a..b").
std::vector<std::string> env_key_path(std::string_view raw_name) {
  const std::string name = support::to_utf8_lossy(raw_name);
  std::string_view n = support::trim(name);
  if (n.size() < 6) return {};
  for (std::size_t i = 0; i < 6; ++i) {
    char c = n[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != "KAVRO_"[i]) return {};
  }
  std::string key;
  const std::string_view rest = n.substr(6);
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // Pairs are taken left to right, so "A___B" becomes "A._B" and the key path ["a", "_b"].
    if (rest[i] == '_' && i + 1 < rest.size() && rest[i + 1] == '_') {
      key += '.';
      ++i;
    } else {
      key += rest[i];
    }
  }
  std::string trimmed(support::trim(key));
  for (char& c : trimmed) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::vector<std::string> path;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = trimmed.find('.', start);
    std::string segment = trimmed.substr(start, dot - start);
    if (segment.empty()) return {};
    path.push_back(std::move(segment));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return path;
}

// Each accepted variable is wrapped into nested tables from its last key outward, so
// KAVRO_DEFAULTS__MODEL=x becomes {defaults = {model = "x"}}. The result is merged into the layer
// in the order vars lists the variables.
Value environment_layer(const EnvVars& vars) {
  const SourcePtr source = Source::environment();
  Value layer = Value::table(source);
  for (const auto& [name, raw_value] : vars) {
    if (name.empty()) continue;
    std::vector<std::string> path = env_key_path(name);
    if (path.empty()) continue;
    Value v = parse_env_value(support::to_utf8_lossy(raw_value), source);
    // The loop wraps every segment but the first, which becomes the top table's key; a one-segment
    // path skips the loop.
    for (auto it = path.rbegin(); it + 1 != path.rend(); ++it) {
      Value t = Value::table(source);
      t.set(std::move(*it), std::move(v));
      v = std::move(t);
    }
    Value top = Value::table(source);
    top.set(std::move(path.front()), std::move(v));
    layer.merge(std::move(top));
  }
  return layer;
}

}  // namespace kavro::config
