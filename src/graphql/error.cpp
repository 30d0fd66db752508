#include "graphql/error.h"

#include <fmt/format.h>

namespace qv::graphql {

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default: out += fmt::format("\\u{:04x}", c);
    }
  }
  out.append(text.substr(run));
  out += '"';
}

std::string GraphQLError::ToJson() const {
  std::string out = "{\"message\":";
  AppendJsonString(out, message);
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
      if (auto* key = std::get_if<std::string>(&path[i])) {
        AppendJsonString(out, *key);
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
