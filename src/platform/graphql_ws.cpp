/*
 * Translates between JSON text and the values the websocket transport works with. Outgoing
 * subscriptions become text through StartMessage; incoming text goes through ParseServerMessage
 * and then Delivery, which turns GraphQL errors into one Error by way of PayloadError. No function
 * keeps state between calls.
 */
#include "platform/graphql_ws.h"

#include <fmt/format.h>

#include <vector>

#include "platform/graphql_client.h"

namespace qv::platform::graphql_ws {

using Json = nlohmann::json;

Error PayloadError(const Json& payload) {
  std::vector<std::string> messages;
  auto add = [&](const Json& e) {
    // An entry without a string message is dumped as JSON, so its content still reaches the error
    // text.
    if (e.is_object() && e.contains("message") && e["message"].is_string()) {
      messages.push_back(std::string(kServerFailurePrefix) + e["message"].get<std::string>());
    } else {
      messages.push_back(std::string(kServerFailurePrefix) + e.dump());
    }
  };
  if (payload.is_array()) {
    for (const auto& e : payload) add(e);
  } else {
    add(payload);
  }
  // Reached by an empty array, which would otherwise give an error without text.
  if (messages.empty()) messages.push_back(std::string(kServerFailurePrefix) + "unknown error");
  return Error(fmt::format("{}", fmt::join(messages, "\n")));
}

std::string StartMessage(const std::string& id, const std::string& query, const Json& variables) {
  Json payload{{"query", query}};
  payload["variables"] = variables.is_null() ? Json::object() : variables;
  return Json{{"id", id}, {"type", "start"}, {"payload", payload}}.dump();
}

std::optional<ServerMessage> ParseServerMessage(std::string_view text) {
  // With exceptions off, malformed text yields a discarded value, which fails the object test
  // below.
  auto message = Json::parse(text, nullptr, false);
  if (!message.is_object() || !message.contains("type") || !message["type"].is_string()) {
    return std::nullopt;
  }
  ServerMessage out;
  out.type = message["type"];
  if (message.contains("id") && message["id"].is_string()) out.id = message["id"];
  if (message.contains("payload")) out.payload = message["payload"];
  return out;
}

Result<std::string> Delivery(const ServerMessage& message) {
  const Json& payload = message.payload;
  if (message.type == "error") return Fail(PayloadError(payload));
  // A non-empty error list wins even when data came with it; an empty one is ignored.
  if (payload.is_object() && payload.contains("errors") && payload["errors"].is_array() &&
      !payload["errors"].empty()) {
    return Fail(PayloadError(payload["errors"]));
  }
  return payload.is_object() && payload.contains("data") ? payload["data"].dump()
                                                         : std::string("null");
}

}  // namespace qv::platform::graphql_ws
