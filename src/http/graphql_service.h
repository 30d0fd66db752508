#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::http {

class Upload;

/// What the transports hand to the GraphQL engine with every operation.
struct RequestContext {
  /// The "Organization" header, "" when absent or empty.
  std::string organization;
  /// The "Authorization" header as sent, "" when absent.
  std::string authorization;
  /// The payload of a websocket connection_init message (null for HTTP requests).
  nlohmann::ordered_json init_payload;
};

/// One GraphQL operation as decoded by a transport. Persisted queries are already resolved, so
/// `query` always holds the document's text.
struct GraphQLRequest {
  std::string query;
  std::string operation_name;
  nlohmann::ordered_json variables = nlohmann::ordered_json::object();
  nlohmann::ordered_json extensions = nlohmann::ordered_json::object();
  /// Files of a multipart request. Each variable position that the request's map names holds
  /// {"__upload": "<map key>"}; `UploadFor` finds the file for such a value.
  std::vector<std::shared_ptr<const Upload>> uploads;

  const Upload* UploadFor(const nlohmann::ordered_json& value) const;
};

enum class OperationKind { kQuery, kMutation, kSubscription };

/// The GraphQL engine as the transports see it. Implementations must be safe to call from
/// several threads at once.
class GraphQLService {
 public:
  virtual ~GraphQLService() = default;

  /// The type of the operation that `request` would run, or nullopt when the document does not
  /// parse or does not name a single operation (Execute then reports why).
  virtual std::optional<OperationKind> KindOf(const GraphQLRequest& request) = 0;

  /// Runs a query or mutation; returns the response object as JSON text. Deferred fragments
  /// are part of this one response.
  virtual std::string Execute(const GraphQLRequest& request, const RequestContext& context) = 0;

  /// Runs a query or mutation whose deferred fragments may come as further responses: each call
  /// of the result gives the next response object (JSON text), then nullopt. The first carries
  /// "hasNext": true when more follow. By default, the single response of `Execute`.
  virtual std::function<std::optional<std::string>()> ExecuteIncremental(const GraphQLRequest& request,
                                                                        const RequestContext& context) {
    return [response = std::optional<std::string>(Execute(request, context))]() mutable {
      return std::exchange(response, std::nullopt);
    };
  }

  /// Runs a subscription on the calling thread until its stream ends or `stop` is requested,
  /// passing each response object (JSON text) to `on_response`. A request rejected before
  /// execution (parse or validation errors) returns the JSON array of its errors and sends
  /// nothing; otherwise returns nullopt when the stream is over.
  virtual std::optional<std::string> Subscribe(
      const GraphQLRequest& request, const RequestContext& context, std::stop_token stop,
      const std::function<void(std::string response)>& on_response) = 0;
};

}  // namespace qv::http
