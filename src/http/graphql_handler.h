#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "http/graphql_service.h"
#include "http/message.h"
#include "http/persisted_queries.h"
#include "http/router.h"

namespace qv::http {

/// Requests up to this size (body, or document once a persisted query is looked up) are
/// decoded, parsed, validated and run on the connection's own thread; larger ones on the work
/// pool, so that one large request cannot stall the others. The engine's document limits keep
/// what runs inline to a few milliseconds.
inline constexpr std::size_t kMaxInlineRequestBytes = 16 * 1024;

/// What a request that finds the work pool full is told.
inline constexpr const char* kServerBusy = "the server is busy, try again later";

/// The GraphQL route's transports, tried in order: websocket (any request with an "Upgrade"
/// header; the connection performs the upgrade), OPTIONS/HEAD, GET (queries only), POST JSON,
/// POST multipart; anything else is "transport not supported". Operations answer through
/// Response::pending.
Handler GraphQLHttpHandler(std::shared_ptr<GraphQLService> service,
                           std::shared_ptr<PersistedQueries> persisted, OriginPolicy policy,
                           std::shared_ptr<AnswerBudget> answers);

/// The context handed to the engine: the "Organization" and "Authorization" headers.
TransportContext ContextFromHeaders(const Headers& headers);

/// Decodes one operation object {"query", "operationName", "variables", "extensions"} as sent
/// in a POST body, a multipart "operations" field or a websocket subscribe payload; its
/// variables and extensions are moved out of it.
TransportStatus DecodeOperation(json::Node&& object, GraphQLRequest& out);

/// A response carrying the JSON `body`.
Response JsonResponse(int status, std::string body);

}  // namespace qv::http
