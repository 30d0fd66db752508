#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_node.h"
#include "common/polled.h"
#include "http/answer_budget.h"

namespace qv::http {

class Upload;

/// What a transport knows of the request behind an operation, handed to the service with it; the
/// API builds its resolvers' own request context from this.
struct TransportContext {
  /// The "Organization" header, "" when absent or empty.
  std::string organization;
  /// The "Authorization" header as sent, "" when absent.
  std::string authorization;
  /// The payload of a websocket connection_init message (null for HTTP requests).
  nlohmann::ordered_json init_payload;
  /// The server's budget for the answer (HTTP requests); the engine asks it for room as the
  /// answer grows.
  std::shared_ptr<AnswerBudget::Reservation> answer;
};

/// One GraphQL operation as decoded by a transport. Persisted queries are already resolved, so
/// `query` always holds the document's text. Variables and extensions are as the client wrote
/// them (json::ReadClientJson: bounded in depth, numbers with their written text).
struct GraphQLRequest {
  std::string query;
  std::string operation_name;
  json::Node variables = json::Node::Object({});
  json::Node extensions = json::Node::Object({});
  /// Files of a multipart request. Each variable position that the request's map names holds
  /// {"__upload": "<map key>"}; `UploadFor` finds the file for such a value.
  std::vector<std::shared_ptr<const Upload>> uploads;

  const Upload* UploadFor(const json::Node& value) const;
};

enum class OperationKind { kQuery, kMutation, kSubscription };

/// A running operation as a transport sees it. Its responses (JSON texts) are taken without
/// blocking: Poll gives the next one, nothing yet, or the end; Wait asks for `ready` to be
/// called (once, from any thread, at once when it is so already) when Poll has something to
/// give. Used by one thread at a time. Dropping it ends the operation: a subscription leaves its
/// source at once.
class Operation {
 public:
  virtual ~Operation() = default;
  virtual Polled<std::string> Poll() = 0;
  virtual void Wait(std::function<void()> ready) = 0;
};

/// The GraphQL engine as the transports see it. Implementations must be safe to call from
/// several threads at once.
class GraphQLService {
 public:
  virtual ~GraphQLService() = default;

  /// The type of the operation that `request` would run, or nullopt when the document does not
  /// parse or does not name a single operation (Start then reports why).
  virtual std::optional<OperationKind> KindOf(const GraphQLRequest& request) = 0;

  /// Starts an operation on the calling thread: parses and validates the document, and runs a
  /// query or mutation. Its responses: a request refused before execution (it does not parse or
  /// validate, its variables do not fit) has one, {"errors": [...]} without "data"; a query or
  /// mutation has one, then one per deferred fragment when `incremental` (otherwise they are
  /// part of the first); a subscription has one per event until it ends or is dropped.
  virtual std::unique_ptr<Operation> Start(const GraphQLRequest& request,
                                           const TransportContext& context, bool incremental) = 0;
};

/// Whether a response is that of a request refused before execution: errors and no "data".
bool RefusedBeforeExecution(std::string_view response);

}  // namespace qv::http
