/*
 * Writes a GraphQL error as JSON by appending to one string, leaving out locations and path when
 * they are empty.
 */
#include "graphql/error.h"

#include <fmt/format.h>

#include "common/json_string.h"

namespace qv::graphql {

std::string GraphQLError::ToJson() const {
  std::string out = "{\"message\":";
  json::AppendString(out, message);
  if (!locations.empty()) {
    out += ",\"locations\":[";
    for (std::size_t i = 0; i < locations.size(); ++i) {
      if (i) out += ',';
      out += fmt::format("{{\"line\":{},\"column\":{}}}", locations[i].line, locations[i].column);
    }
    out += ']';
  }
  if (!path.empty()) {
    out += ",\"path\":[";
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (i) out += ',';
      // Keys become JSON strings and list indices bare numbers: the steps "users", 0, "name" give
      // ["users",0,"name"].
      if (auto* key = std::get_if<std::string>(&path[i])) {
        json::AppendString(out, *key);
      } else {
        out += std::to_string(std::get<std::int64_t>(path[i]));
      }
    }
    out += ']';
  }
  out += '}';
  return out;
}

}  // namespace qv::graphql
