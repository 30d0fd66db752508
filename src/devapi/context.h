#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "devapi/accounts/backend.h"
#include "devapi/accounts/repositories.h"
#include "devapi/model.h"
#include "graphql/execution/executor.h"
#include "http/graphql_service.h"
#include "session/service.h"

namespace qv::devapi {

/// Request parameters taken from headers.
class ParamsContext {
 public:
  explicit ParamsContext(accounts::OrganizationRepository* organizations)
      : organizations_(organizations) {}

  /// The organization named by the "Organization" header, or none.
  std::optional<accounts::Organization> GetRequestedOrganization() const;
  /// Accepts only a text; anything else is logged and leaves the slug unset.
  void RequestedOrganizationFieldSetter(const nlohmann::ordered_json& value);

  const std::optional<std::string>& RequestedOrganizationSlug() const {
    return requested_organization_slug_;
  }

 private:
  std::optional<std::string> requested_organization_slug_;
  accounts::OrganizationRepository* organizations_;
};

/// The verified caller of a request. Copies look the user up again.
class AuthContext {
 public:
  AuthContext(std::string token, std::string auth_id, accounts::UserRepository* users,
              AuthService* auth_service)
      : token_(std::move(token)),
        auth_id_(std::move(auth_id)),
        users_(users),
        auth_service_(auth_service) {}

  /// The platform user with this auth ID, created from the identity provider's information
  /// when missing; none (logged) on any failure.
  std::optional<accounts::User> GetUser();
  std::optional<std::string> GetAuthenticatedUserRole(std::uint64_t organization_id);

  const std::string& AuthId() const { return auth_id_; }

 private:
  std::string token_;
  std::string auth_id_;
  std::optional<accounts::User> user_;
  accounts::UserRepository* users_;
  AuthService* auth_service_;
};

/// What every resolver of a request receives: the engine's context plus the two records the
/// request layers leave.
class RequestContext : public graphql::Context {
 public:
  std::optional<ParamsContext> params;
  std::optional<AuthContext> auth;
  /// Announcements the request's resolvers made that must reach their recipients before the
  /// answer goes out (a trigger's event); the transport waits for them without a thread.
  std::vector<std::shared_ptr<session::Delivery>> announcements;
  /// The answer's share of the server's budget (HTTP requests), for what resolvers build
  /// beside the answer itself.
  std::shared_ptr<http::AnswerBudget::Reservation> answer;
};

/// A request layer: fills the request context from the headers a transport decoded.
using RequestLayer = std::function<void(RequestContext&, const http::TransportContext&)>;

/// Records the organization the request acts for ("Organization" header).
RequestLayer ParamsMiddleware(accounts::OrganizationRepository* organizations);
/// Records the verified caller ("Authorization" header); without an authentication service
/// every request goes on without one.
RequestLayer AuthMiddleware(AuthService* auth_service, accounts::UserRepository* users);

/// What the two layers do for one request; ParamsMiddleware's runs first.
void AddParamsToContext(RequestContext& context, const http::TransportContext& request,
                        accounts::OrganizationRepository* organizations);
void AddAuthContext(RequestContext& context, const http::TransportContext& request,
                    AuthService* auth_service, accounts::UserRepository* users);

Result<accounts::User> GetAuthenticatedUser(RequestContext& context);
Result<accounts::User> GetAuthenticatedUserOrAnonymous(RequestContext& context,
                                                       accounts::UserRepository& users);
std::optional<std::string> GetAuthenticatedUserRole(RequestContext& context,
                                                    std::uint64_t organization_id);
std::optional<accounts::Organization> GetRequestedOrganization(RequestContext& context);

/// Whether the caller may use a field guarded by `@hasRole(role: required)`: runs `next` when
/// so, fails with "access denied" otherwise.
Result<graphql::Value> HasRole(RequestContext& context, const graphql::Value& parent,
                               const std::function<Result<graphql::Value>()>& next,
                               const AuthRole& required);

bool IsRoleEnough(const AuthRole& required, const std::string& actual);

}  // namespace qv::devapi
