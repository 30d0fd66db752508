#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/rfc3339.h"
#include "platform/graphql_client.h"
#include "project/library.h"

/// Every operation the program sends to the platform.
namespace qv::platform {

/// The platform's app ("Tool" in its schema).
struct App {
  std::string id;
  std::string name;
  std::string description;
  std::string public_url;  // empty when the app is not in the public gallery
  std::string shared_url;
  std::chrono::system_clock::time_point created_at{};
};

struct Organization {
  std::string id;
  std::string name;
  std::string slug;

  /// The block that `organization create` prints; `web_url` is the platform's web address.
  std::string String(const std::string& web_url) const;
};

/// A member's role, as the platform writes it.
using Role = std::string;

struct OrganizationMembership {
  platform::Role role;
  platform::Organization organization;
};

/// The platform's account (not the credential-store user).
struct User {
  std::string full_name;
  std::vector<OrganizationMembership> memberships;
};

struct ToolDeleteResult {
  std::string type_name;
  std::string result;
};

struct Job {
  std::string id;
};

/// Refusal of an organization name, recognised by identity.
extern const Error ErrOrganizationNameInvalid;

/// A subscription document with its variables, as the websocket client sends it.
struct SubscriptionRequest {
  std::string query;
  nlohmann::json variables;
};

// Documents, byte for byte as the platform's clients send them.
Operation CreateAppCreateOperation(const std::string& manifest_json);
Operation QueryAppOperation(const std::string& id);
Operation QueryAppListOperation();
Operation CreateAppPublishOperation(const std::string& id);
Operation CreateAppUnpublishOperation(const std::string& id);
Operation CreateAppDeleteOperation(const std::string& id);
Operation CreateOrganizationCreateOperation(const std::string& name);
Operation QueryUserOperation();
Operation CreateBuildOperation(const File& zip, const std::string& app_id);
Operation CreateJobsByToolOperation(const std::string& id);
Operation CreateJobStopOperation(const std::string& id);

SubscriptionRequest BuildEventsSubscription(const std::string& build_id);
SubscriptionRequest DeployEventsSubscription(const std::string& tool_id);
SubscriptionRequest LogsSubscription(const std::string& app_id);

// Apps.
Result<App> CreateApp(const project::Tool& tool, const GraphQLClient& client);
Result<App> Query(const std::string& app_id, const GraphQLClient& client);
/// The apps in the platform's order.
Result<std::vector<App>> QueryList(const GraphQLClient& client);
Result<App> Publish(const std::string& app_id, const GraphQLClient& client);
Result<App> Unpublish(const std::string& app_id, const GraphQLClient& client);
/// Fails with "unexpected response from toolDelete mutation" for any answer type but the two
/// result members.
Result<ToolDeleteResult> Delete(const std::string& app_id, const GraphQLClient& client);

// Organizations and the account.
Result<Organization> CreateOrganization(const std::string& name, const GraphQLClient& client);
Result<User> QueryUser(const GraphQLClient& client);

// Builds and jobs.
/// Uploads the open zip file (from its current position, never read into memory) and answers
/// the build ID.
Result<std::string> Push(const File& zip, const std::string& app_id, const GraphQLClient& client);
Result<std::vector<Job>> JobsByTool(const std::string& app_id, const GraphQLClient& client);
Status JobStop(const std::string& job_id, const GraphQLClient& client);

/// Reads a time member of a JSON object into `out` (a time point, or an optional one); null
/// leaves `out` as it is. `field` names the member in errors, e.g. "App.createdAt".
template <class TimeField>
Status DecodeTime(const json::Value& v, std::string_view field, TimeField& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) {
    return Fail(
        Errorf("json: cannot unmarshal {} into field {} of type time", json::KindName(v), field));
  }
  auto parsed = ParseRFC3339(v.get<std::string>());
  if (!parsed) return Fail(parsed.error());
  out = std::chrono::time_point_cast<std::chrono::system_clock::duration>(*parsed);
  return {};
}

Status DecodeJson(const json::Value& v, App& out);
Status DecodeJson(const json::Value& v, Organization& out);
Status DecodeJson(const json::Value& v, OrganizationMembership& out);
Status DecodeJson(const json::Value& v, User& out);
Status DecodeJson(const json::Value& v, ToolDeleteResult& out);
Status DecodeJson(const json::Value& v, Job& out);

}  // namespace qv::platform
