#include "devapi/dev_server.h"

#include <memory>

#include "devapi/dev_status_api.h"
#include "devapi/executable.h"
#include "devapi/service.h"
#include "http/server.h"
#include "http/static_files.h"

namespace qv::devapi {

namespace {

// The API's resolvers and the executor whose resolvers refer to them, kept alive together.
struct BoundApi {
  Resolver root;
  std::shared_ptr<graphql::Executor> executor;
};

Result<std::shared_ptr<const graphql::Executor>> BindApi(const appdev::DevServerOptions& options) {
  auto api = std::make_shared<BoundApi>(BoundApi{.root = {
                                                     .ToolsRepo = &options.tools,
                                                     .UsersRepo = &options.users,
                                                     .OrganizationsRepo = &options.organizations,
                                                     .AppSessionsRepo = &options.appSessions,
                                                     .ToolSessionService = &options.appSessionService,
                                                 }});
  auto executor = NewExecutableSchema(api->root);
  if (!executor) return std::unexpected(executor.error());
  api->executor = std::move(*executor);
  // Shares the record's ownership, so that the resolvers live as long as the executor.
  return std::shared_ptr<const graphql::Executor>(api, api->executor.get());
}

}  // namespace

Result<appdev::RunningServer> StartDevServer(const appdev::DevServerOptions& options) {
  return StartTweakedDevServer(options, {});
}

Result<appdev::RunningServer> StartTweakedDevServer(const appdev::DevServerOptions& options,
                                                    const ServerTweak& tweak) {
  auto executor = BindApi(options);
  if (!executor) return std::unexpected(executor.error());
  RequestLayers layers{.organizations = &options.organizations, .users = &options.users};
  auto service = std::make_shared<GraphQLService>(*executor, layers);
  auto devStatus = NewDevStatusSchema(options.status);
  if (!devStatus) return std::unexpected(devStatus.error());

  http::ServerOptions serverOptions;
  serverOptions.Host = options.host;
  serverOptions.Port = options.port;
  serverOptions.GraphQL = std::move(service);
  serverOptions.Registrars = {http::SPAMRegister};
  serverOptions.GraphQLPath = options.graphqlPath;
  serverOptions.PlaygroundPath = options.playgroundPath;
  serverOptions.Endpoints = {{options.devStatusPath, std::make_shared<GraphQLService>(*devStatus, layers)}};
  if (tweak) tweak(serverOptions);
  std::shared_ptr<http::Server> server = http::CreateServer(std::move(serverOptions));
  if (auto started = server->Start(); !started) return std::unexpected(started.error());
  return appdev::RunningServer{.port = server->Port(), .close = [server] { server->Close(); }};
}

}  // namespace qv::devapi
