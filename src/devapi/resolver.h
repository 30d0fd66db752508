#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/polled.h"
#include "common/stream.h"
#include "devapi/accounts/backend.h"
#include "devapi/accounts/repositories.h"
#include "devapi/context.h"
#include "devapi/model.h"
#include "session/repository.h"
#include "session/service.h"

namespace qv::http {
class Upload;
}

namespace qv::devapi {

/// A subscription's events as the engine takes them, each already the value of the field's
/// type; the stream ends when the request's end signal fires.
using EventStream = Stream<graphql::Value>;

/// The hosted platform's addresses that tool and job records name; empty when not set (the
/// records then carry none, and say why in the log).
struct PlatformAddresses {
  /// The web app's base, for a tool's public and shared addresses.
  std::string frontend_public_url;
  /// The job proxy's address, whose host each job's address is put in front of.
  std::string proxy_public_url;
};

class QueryResolver;
class MutationResolver;
class SubscriptionResolver;

/// The dependencies of every resolver; fixed once the server is built. Absent members (null)
/// are the hosted back end's; a field that needs one aborts, which the execution layer reports
/// as "internal system error".
struct Resolver {
  accounts::ToolRepository* tools_repo = nullptr;
  accounts::UserRepository* users_repo = nullptr;
  accounts::OrganizationRepository* organizations_repo = nullptr;
  devapi::BuildRepository* builds_repo = nullptr;
  session::AppSessionRepository* app_sessions_repo = nullptr;
  devapi::BuildService* build_service = nullptr;
  devapi::AppStorageService* app_storage_service = nullptr;
  /// The development session's one service, named for the tool sessions it serves.
  session::AppSessionService* tool_session_service = nullptr;
  devapi::JobManager* job_manager = nullptr;
  PlatformAddresses addresses;

  QueryResolver Query();
  MutationResolver Mutation();
  SubscriptionResolver Subscription();
};

/// Converts a session identifier argument; the error names the text and says whether its
/// syntax is invalid or its value out of range.
Result<std::uint64_t> ParseSessionId(const std::string& text);

class QueryResolver {
 public:
  explicit QueryResolver(Resolver& r) : r_(r) {}

  Result<devapi::ToolSession> ToolSession(RequestContext& ctx, const std::string& id);

  Result<devapi::User> Me(RequestContext& ctx);
  Result<std::vector<devapi::PublicTool>> PublicTools(RequestContext& ctx);
  Result<devapi::Tool> Tool(RequestContext& ctx, const std::string& id);
  Result<std::vector<devapi::Tool>> Tools(RequestContext& ctx);
  Result<devapi::Job> Job(RequestContext& ctx, const std::string& id);
  Result<std::vector<devapi::Job>> JobsByTool(RequestContext& ctx, const std::string& id);
  Result<std::vector<devapi::Job>> Jobs(RequestContext& ctx);

 private:
  Resolver& r_;
};

class MutationResolver {
 public:
  explicit MutationResolver(Resolver& r) : r_(r) {}

  Result<devapi::ToolSession> ToolSessionCreate(RequestContext& ctx);
  Result<ElementPtr> ElementUpdate(RequestContext& ctx, const std::string& tool_session_id,
                                   const std::string& client_id, const ElementInput& element);
  Result<ElementPtr> ElementTrigger(RequestContext& ctx, const std::string& tool_session_id,
                                    const std::string& client_id,
                                    const std::string& action_element_id);
  Result<ElementPtr> ElementSelectionUpdate(RequestContext& ctx, const std::string& client_id,
                                            const ElementSelectInput& element_selection);
  Result<ElementPtr> ListElementAdd(RequestContext& ctx, const std::string& client_id,
                                    const std::optional<ListElementInput>& list_element);
  Result<ElementPtr> ListElementRemove(RequestContext& ctx, const std::string& client_id,
                                       const std::string& list_item_id);

  Result<devapi::Organization> OrganizationCreate(RequestContext& ctx,
                                                  const NewOrganization& input);
  Result<OrganizationRenameResult> OrganizationRename(RequestContext& ctx, const std::string& id,
                                                      const std::string& name);
  Result<devapi::Tool> ToolCreate(RequestContext& ctx, const NewTool& input);
  Result<devapi::Tool> ToolPublish(RequestContext& ctx, const std::string& id);
  Result<devapi::Tool> ToolUnpublish(RequestContext& ctx, const std::string& id);
  Result<ToolDeleteResult> ToolDelete(RequestContext& ctx, const std::string& id);
  Result<devapi::AppDeploy> OrganizationAppDeploy(RequestContext& ctx, const std::string& app_id,
                                                  const std::string& organization_slug,
                                                  const http::Upload& app_archive);
  Result<devapi::Job> JobStart(RequestContext& ctx, const std::string& tool_hash,
                               const ToolHashType& hash_type);
  Result<devapi::StopJobPayload> JobStop(RequestContext& ctx, const std::string& id);
  Result<BuildConfiguration> BuildPush(RequestContext& ctx, const http::Upload& file,
                                       const std::string& id);

 private:
  Resolver& r_;
};

class SubscriptionResolver {
 public:
  explicit SubscriptionResolver(Resolver& r) : r_(r) {}

  Result<EventStream> ToolSessionEvent(RequestContext& ctx, const std::string& tool_session_id,
                                       const std::string& client_id);
  Result<EventStream> BuildEvents(RequestContext& ctx, const std::string& build_id);
  Result<EventStream> DeployEvents(RequestContext& ctx, const std::string& tool_id);
  Result<EventStream> Logs(RequestContext& ctx, const std::string& app_id);

 private:
  Resolver& r_;
};

// Helpers of the account, tool and job resolvers, exposed for their tests.
devapi::Tool ToolFromDomain(const accounts::Tool& tool, const PlatformAddresses& addresses);
PublicTool PublicToolFromDomain(const accounts::Tool& tool, const PlatformAddresses& addresses);
devapi::Job JobFromDomainAndWorkload(const JobRecord& job, JobManager& jobs,
                                     const PlatformAddresses& addresses);
std::optional<std::string> ConstructPublicUrl(const PlatformAddresses& addresses,
                                              const std::optional<std::string>& hash);
std::optional<std::string> ConstructSharedUrl(const PlatformAddresses& addresses,
                                              const std::optional<std::string>& hash);
std::optional<std::string> ConstructProxyUrl(const PlatformAddresses& addresses,
                                             const std::string& job_api_id);
Status ValidateOrganizationName(const std::string& name);
std::string CreateSlugFromName(const std::string& name);
/// A random identifier: a version-4 UUID without its hyphens.
std::string NewIdentifier();
Result<accounts::Tool> ReadTool(const std::string& hash, const ToolHashType& hash_type,
                                accounts::ToolRepository& tools);

}  // namespace qv::devapi
