/*
 * Works out who is calling and for which organization, and decides whether a guarded field may
 * run. The two request layers store a ParamsContext and, for a verified bearer token, an
 * AuthContext in the request context; neither refuses a request. The user and organization records
 * are read later, when a resolver or HasRole asks for them. Refusal therefore happens at the
 * field, where a missing or failed record counts as no permission.
 */
#include "devapi/context.h"

#include <sstream>

#include "common/log.h"

namespace qv::devapi {

// Looks the slug up anew on each call. No header, no repository, an unknown slug and a failed read
// all give the same empty result, which HasRole treats as a denial.
std::optional<accounts::Organization> ParamsContext::GetRequestedOrganization() const {
  if (!requested_organization_slug_ || !organizations_) return std::nullopt;
  auto organization = organizations_->ReadBySlug(*requested_organization_slug_);
  if (!organization) return std::nullopt;
  return *organization;
}

// A refused value is not an error for the request: fields that need no organization still work.
void ParamsContext::RequestedOrganizationFieldSetter(const nlohmann::ordered_json& value) {
  if (!value.is_string()) {
    log::Warn("Unexpected type of requested organization value", {{"value", value.dump()}});
    return;
  }
  requested_organization_slug_ = value.get<std::string>();
}

// Tries the record kept in this object, then the repository, and finally creates the user from the
// identity provider's data. `users_` must not be null, and `auth_service_` is needed just for the
// creation.
std::optional<accounts::User> AuthContext::GetUser() {
  if (user_) return user_;
  auto found = users_->ReadOrNilByAuthId(auth_id_);
  // A failed read is kept apart from "no such user". Creating an account after a mere read failure
  // could give one auth ID two users.
  if (!found) {
    log::Warn("Failed to get user", {{"error", found.error()}});
    return std::nullopt;
  }
  accounts::User user;
  if (*found) {
    user = std::move(**found);
  } else {
    log::Info("User is missing, trying to create", {{"auth ID", auth_id_}});
    auto info = auth_service_->GetUserInfo(token_);
    if (!info) {
      log::Warn("Failed to get user info", {{"error", info.error()}});
      return std::nullopt;
    }
    auto created = users_->Create(info->name, info->email, auth_id_);
    if (!created) {
      log::Warn("Failed to create user", {{"error", created.error()}});
      return std::nullopt;
    }
    user = std::move(*created);
  }
  // Set on success alone, so a failure is not remembered and the next call on this object tries
  // again.
  user_ = user;
  return user;
}

std::optional<std::string> AuthContext::GetAuthenticatedUserRole(std::uint64_t organization_id) {
  auto user = GetUser();
  if (!user) return std::nullopt;
  return users_->ReadRole(user->id, organization_id);
}

void AddParamsToContext(RequestContext& context, const http::TransportContext& request,
                        accounts::OrganizationRepository* organizations) {
  ParamsContext params(organizations);
  if (!request.organization.empty()) params.RequestedOrganizationFieldSetter(request.organization);
  context.params = std::move(params);
}

// Leaves `context.auth` unset on every path but the last. The request still goes on, and
// GetAuthenticatedUser later answers "permission denied".
void AddAuthContext(RequestContext& context, const http::TransportContext& request,
                    AuthService* auth_service, accounts::UserRepository* users) {
  if (request.authorization.empty()) return;
  std::vector<std::string> parts;
  {
    // Split at single blanks, as the platform does: "Bearer  x" has three parts.
    std::string part;
    std::istringstream in(request.authorization);
    while (std::getline(in, part, ' ')) parts.push_back(part);
    // getline yields no part after a final blank, so "Bearer x " would pass as two parts. The
    // extra empty part makes it three, and the header is refused.
    if (!request.authorization.empty() && request.authorization.back() == ' ') parts.emplace_back();
  }
  if (parts.size() != 2 || parts[0] != "Bearer") {
    log::Warn("Invalid auth header format");
    return;
  }
  if (!auth_service) return;
  const std::string& token = parts[1];
  auto auth_id = auth_service->VerifyAndGetUserId(token);
  if (!auth_id) {
    log::Warn("Failed to verify token", {{"error", auth_id.error()}});
    return;
  }
  // Verification can succeed and still yield no ID. An AuthContext without one would look up, or
  // create, a user with an empty auth ID.
  if (!*auth_id || (*auth_id)->empty()) {
    log::Warn("Got empty auth ID");
    return;
  }
  // The token is kept along with the ID because GetUser needs it to fetch the user's information
  // if the account has to be created.
  context.auth.emplace(token, **auth_id, users, auth_service);
}

// The layer keeps the bare pointer and runs once per request, so the repository must outlive it.
// The same holds for both pointers in AuthMiddleware.
RequestLayer ParamsMiddleware(accounts::OrganizationRepository* organizations) {
  return [organizations](RequestContext& context, const http::TransportContext& request) {
    AddParamsToContext(context, request, organizations);
  };
}

RequestLayer AuthMiddleware(AuthService* auth_service, accounts::UserRepository* users) {
  return [auth_service, users](RequestContext& context, const http::TransportContext& request) {
    AddAuthContext(context, request, auth_service, users);
  };
}

Result<accounts::User> GetAuthenticatedUser(RequestContext& context) {
  if (!context.auth) return Fail("permission denied");
  // The record is held by value per request; work on a copy so each call looks the user up.
  AuthContext auth = *context.auth;
  auto user = auth.GetUser();
  if (!user) return Fail("user is not found");
  return *user;
}

// Falls back to the anonymous user on any failure of the first step, including a verified caller
// whose record could not be read or created.
Result<accounts::User> GetAuthenticatedUserOrAnonymous(RequestContext& context,
                                                       accounts::UserRepository& users) {
  if (auto user = GetAuthenticatedUser(context)) return *user;
  auto anonymous = users.Read(1);
  if (!anonymous) return Fail("failed to read anonymous user");
  // User 1 counts as anonymous only while it has no auth ID. Otherwise callers without an account
  // would act as a real person's account.
  if (anonymous->auth_id) return Fail("anonymous user can't have auth ID");
  return *anonymous;
}

std::optional<std::string> GetAuthenticatedUserRole(RequestContext& context,
                                                    std::uint64_t organization_id) {
  if (!context.auth) return std::nullopt;
  AuthContext auth = *context.auth;
  return auth.GetAuthenticatedUserRole(organization_id);
}

std::optional<accounts::Organization> GetRequestedOrganization(RequestContext& context) {
  if (!context.params) return std::nullopt;
  return context.params->GetRequestedOrganization();
}

// Requirements are in upper case and stored roles in lower case. An admin satisfies USER, but a
// user does not satisfy ADMIN. HasRole deals with AUTHENTICATED before calling this; any other
// requirement is logged and refused.
bool IsRoleEnough(const AuthRole& required, const std::string& actual) {
  if (required.String() == "ADMIN") return actual == "admin";
  if (required.String() == "USER") return actual == "user" || actual == "admin";
  log::Error("Unexpected requested role", {{"role", required.String()}});
  return false;
}

// `next` runs only after the checks have passed, so a denied field has no effects. Clients get the
// same "access denied" for each reason; the log tells them apart.
Result<graphql::Value> HasRole(RequestContext& context, const graphql::Value& parent,
                               const std::function<Result<graphql::Value>()>& next,
                               const AuthRole& required) {
  auto user = GetAuthenticatedUser(context);
  if (!user) {
    log::Info("Failed to get authenticated user");
    return Fail("access denied");
  }
  // Decided before the organization is looked up, so a field that asks just for a signed-in caller
  // works without the "Organization" header.
  if (required.String() == "AUTHENTICATED") return next();
  auto organization = GetRequestedOrganization(context);
  if (!organization) {
    log::Info("Requested organization is not found");
    return Fail("access denied");
  }
  // The role belongs to the pair of user and organization: an admin of one organization gets no
  // rights in another by naming it in the header.
  auto role = GetAuthenticatedUserRole(context, organization->id);
  if (!role) {
    log::Info("User has no role", {{"user", user->id}, {"organization", organization->id}});
    return Fail("access denied");
  }
  if (!IsRoleEnough(required, *role)) {
    log::Info("User does not have permissions",
              {{"role", required.String()}, {"actual role", *role}});
    return Fail("access denied");
  }
  return next();
}

}  // namespace qv::devapi
