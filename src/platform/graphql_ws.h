#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

/// The legacy "graphql-ws" messages, read and written the same way by every system's
/// websocket transport.
namespace qv::platform::graphql_ws {

/// GraphQL errors of a payload (a list of error objects, or one) as one error.
Error PayloadError(const nlohmann::json& payload);

/// The "start" message of subscription `id`.
std::string StartMessage(const std::string& id, const std::string& query,
                         const nlohmann::json& variables);

struct ServerMessage {
  std::string type;
  std::string id;  // empty when absent
  nlohmann::json payload;
};

/// A message from the server; nullopt when it is not an object with a string "type".
std::optional<ServerMessage> ParseServerMessage(std::string_view text);

/// What a "data" or "error" message hands the subscription's handler: the "data" member as
/// JSON text, or the GraphQL errors that came instead.
Result<std::string> Delivery(const ServerMessage& message);

}  // namespace qv::platform::graphql_ws
