// The front end's dynamic error: an outermost message plus the chain of causes beneath it,
// one context line per step ("failed to load configuration", "agent turn failed", ...).
// Subsystem errors convert into it with their message first and their own causes after.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kavro::support {

class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }
  Error(std::string message, std::vector<std::string> causes) : chain_(std::move(causes)) {
    chain_.insert(chain_.begin(), std::move(message));
  }

  // Wraps this error under a new outermost context line.
  [[nodiscard]] Error context(std::string line) && {
    chain_.insert(chain_.begin(), std::move(line));
    return std::move(*this);
  }
  [[nodiscard]] Error context(std::string line) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(line));
  }

  [[nodiscard]] const std::string& message() const { return chain_.front(); }
  // chain()[0] is the outermost message, the rest are its causes, outermost first.
  [[nodiscard]] const std::vector<std::string>& chain() const { return chain_; }

 private:
  std::vector<std::string> chain_;
};

}  // namespace kavro::support
