#pragma once

#include <memory>
#include <optional>

#include "http/graphql_service.h"
#include "http/message.h"
#include "http/persisted_queries.h"
#include "http/router.h"

namespace qv::http {

/// The GraphQL route's transports, tried in order: websocket (any request with an "Upgrade"
/// header; the connection performs the upgrade), OPTIONS/HEAD, GET (queries only), POST JSON,
/// POST multipart; anything else is "transport not supported".
Handler GraphQLHttpHandler(std::shared_ptr<GraphQLService> service,
                           std::shared_ptr<PersistedQueries> persisted, OriginPolicy policy);

/// The context handed to the engine: the "Organization" and "Authorization" headers.
RequestContext ContextFromHeaders(const Headers& headers);

/// Decodes one operation object {"query", "operationName", "variables", "extensions"} as sent
/// in a POST body, a multipart "operations" field or a websocket subscribe payload.
std::optional<TransportError> DecodeOperation(const nlohmann::ordered_json& object, GraphQLRequest& out);

/// A response carrying the JSON `body`.
Response JsonResponse(int status, std::string body);

}  // namespace qv::http
