#pragma once

#include <memory>

#include "devapi/accounts/backend.h"
#include "devapi/accounts/repositories.h"
#include "devapi/context.h"
#include "graphql/execution/document.h"
#include "graphql/execution/executor.h"
#include "http/graphql_service.h"

namespace qv::devapi {

/// What the request layers read: the organization store for the "Organization" header, and
/// the authentication service with the user store for the "Authorization" header.
struct RequestLayers {
  accounts::OrganizationRepository* organizations = nullptr;
  accounts::UserRepository* users = nullptr;
  devapi::AuthService* auth_service = nullptr;
};

/// An executor (the API's or the development endpoint's) served to the web server's GraphQL
/// transports: prepared documents come from an LRU cache keyed by their text, every operation
/// runs with a request context built by the two request layers.
class ExecutorService final : public http::GraphQLService {
 public:
  ExecutorService(std::shared_ptr<const graphql::Executor> executor, RequestLayers layers);

  std::optional<http::OperationKind> KindOf(const http::GraphQLRequest& request) override;
  std::unique_ptr<http::Operation> Start(const http::GraphQLRequest& request,
                                         const http::TransportContext& context,
                                         bool incremental) override;

 private:
  std::shared_ptr<const graphql::Executor> executor_;
  std::vector<RequestLayer> layers_;
  graphql::DocumentCache cache_;
};

}  // namespace qv::devapi
