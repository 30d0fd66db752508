#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/polled.h"
#include "devapi/backend.h"
#include "devapi/context.h"
#include "devapi/model.h"
#include "session/platform_repositories.h"
#include "session/repository.h"
#include "session/service.h"

namespace qv::http {
class Upload;
}

namespace qv::devapi {

/// A subscription's events as the resolvers produce them, taken without blocking: `poll` gives
/// the next event, nothing yet, or the end; `wait` calls `ready` once `poll` has something to
/// give, from whichever thread made it so. The stream ends when the request's end signal fires.
template <typename T>
struct Stream {
  std::function<Polled<T>()> poll;
  std::function<void(std::function<void()> ready)> wait;
};

class QueryResolver;
class MutationResolver;
class SubscriptionResolver;

/// The dependencies of every resolver; fixed once the server is built. Absent members (null)
/// are the hosted back end's; a field that needs one aborts, which the execution layer reports
/// as "internal system error".
struct Resolver {
  session::ToolRepository* ToolsRepo = nullptr;
  session::UserRepository* UsersRepo = nullptr;
  session::OrganizationRepository* OrganizationsRepo = nullptr;
  devapi::BuildRepository* BuildsRepo = nullptr;
  session::AppSessionRepository* AppSessionsRepo = nullptr;
  devapi::BuildService* BuildService = nullptr;
  devapi::AppStorageService* AppStorageService = nullptr;
  session::AppSessionService* ToolSessionService = nullptr;
  devapi::JobManager* JobManager = nullptr;

  QueryResolver Query();
  MutationResolver Mutation();
  SubscriptionResolver Subscription();
};

/// Converts a session identifier argument; the error names the text and says whether its
/// syntax is invalid or its value out of range.
Result<std::uint64_t> parseSessionID(const std::string& text);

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
  Result<ElementPtr> ElementUpdate(RequestContext& ctx, const std::string& toolSessionId,
                                   const std::string& clientId, const ElementInput& element);
  Result<ElementPtr> ElementTrigger(RequestContext& ctx, const std::string& toolSessionId,
                                    const std::string& clientId, const std::string& actionElementId);
  Result<ElementPtr> ElementSelectionUpdate(RequestContext& ctx, const std::string& clientId,
                                            const ElementSelectInput& elementSelection);
  Result<ElementPtr> ListElementAdd(RequestContext& ctx, const std::string& clientId,
                                    const std::optional<ListElementInput>& listElement);
  Result<ElementPtr> ListElementRemove(RequestContext& ctx, const std::string& clientId,
                                       const std::string& listItemID);

  Result<devapi::Organization> OrganizationCreate(RequestContext& ctx, const NewOrganization& input);
  Result<OrganizationRenameResult> OrganizationRename(RequestContext& ctx, const std::string& id,
                                                      const std::string& name);
  Result<devapi::Tool> ToolCreate(RequestContext& ctx, const NewTool& input);
  Result<devapi::Tool> ToolPublish(RequestContext& ctx, const std::string& id);
  Result<devapi::Tool> ToolUnpublish(RequestContext& ctx, const std::string& id);
  Result<ToolDeleteResult> ToolDelete(RequestContext& ctx, const std::string& id);
  Result<devapi::AppDeploy> OrganizationAppDeploy(RequestContext& ctx, const std::string& appId,
                                                  const std::string& organizationSlug,
                                                  const http::Upload& appArchive);
  Result<devapi::Job> JobStart(RequestContext& ctx, const std::string& toolHash,
                               const ToolHashType& hashType);
  Result<devapi::StopJobPayload> JobStop(RequestContext& ctx, const std::string& id);
  Result<BuildConfiguration> BuildPush(RequestContext& ctx, const http::Upload& file,
                                       const std::string& id);

 private:
  Resolver& r_;
};

class SubscriptionResolver {
 public:
  explicit SubscriptionResolver(Resolver& r) : r_(r) {}

  Result<Stream<devapi::ToolSessionEvent>> ToolSessionEvent(RequestContext& ctx,
                                                            const std::string& toolSessionId,
                                                            const std::string& clientId);
  Result<Stream<devapi::BuildEvent>> BuildEvents(RequestContext& ctx, const std::string& buildId);
  Result<Stream<devapi::BuildEvent>> DeployEvents(RequestContext& ctx, const std::string& toolID);
  Result<Stream<devapi::LogMessage>> Logs(RequestContext& ctx, const std::string& appId);

 private:
  Resolver& r_;
};

// Helpers of the account, tool and job resolvers, exposed for their tests.
devapi::Tool ToolFromDomain(const session::Tool& tool);
PublicTool PublicToolFromDomain(const session::Tool& tool);
devapi::Job JobFromDomainAndWorkload(const JobRecord& job, JobManager& jobs);
std::optional<std::string> constructPublicURL(const std::optional<std::string>& hash);
std::optional<std::string> constructSharedUrl(const std::optional<std::string>& hash);
std::optional<std::string> constructProxyURL(const std::string& jobApiID);
Status validateOrganizationName(const std::string& name);
std::string createSlugFromName(const std::string& name);
/// A random identifier: a version-4 UUID without its hyphens.
std::string NewIdentifier();
Result<session::Tool> readTool(const std::string& hash, const ToolHashType& hashType,
                               session::ToolRepository& tools);

}  // namespace qv::devapi
