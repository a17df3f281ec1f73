// The depth limit rides on nlohmann's parse callback, which sees the nesting of each container
// as it opens; throwing from it stops the parse at the first level too deep, before the rest of
// the text is even read.
#include "kavro/support/json.hpp"

#include <fmt/format.h>

namespace kavro::support {
namespace {

struct TooDeep {};

}  // namespace

std::expected<nlohmann::json, std::string> parse_json(
    std::string_view text, const nlohmann::json::parser_callback_t& watch) {
  using nlohmann::json;
  const json::parser_callback_t limited = [&watch](int depth, json::parse_event_t event,
                                                   json& parsed) {
    // `depth` counts the containers around the one that opens.
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= kMaxJsonDepth) {
      throw TooDeep{};
    }
    return watch ? watch(depth, event, parsed) : true;
  };
  try {
    return json::parse(text, limited);
  } catch (const TooDeep&) {
    return std::unexpected(fmt::format("JSON nested deeper than {} levels", kMaxJsonDepth));
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace kavro::support
