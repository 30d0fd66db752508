#include "devapi/dev_server.h"

#include <memory>

#include "devapi/accounts/repositories.h"
#include "devapi/dev_status_api.h"
#include "devapi/executable.h"
#include "devapi/executor_service.h"
#include "http/server.h"
#include "http/static_files.h"

namespace qv::devapi {

namespace {

// The hosted platform's account and tool records: the development server has none, and its
// fields that need them abort (stateless, so shared by every server).
accounts::StubUserRepository stub_users;
accounts::StubToolRepository stub_tools;
accounts::StubOrganizationRepository stub_organizations;

// The API's resolvers and the executor whose resolvers refer to them, kept alive together.
struct BoundApi {
  // Declared before the executor and so destroyed after it, since the executor's resolvers refer
  // to this object.
  Resolver root;
  std::shared_ptr<graphql::Executor> executor;
};

Result<std::shared_ptr<const graphql::Executor>> BindApi(const appdev::DevServerOptions& options,
                                                         const PlatformAddresses& addresses) {
  auto api =
      std::make_shared<BoundApi>(BoundApi{.root = {
                                              .tools_repo = &stub_tools,
                                              .users_repo = &stub_users,
                                              .organizations_repo = &stub_organizations,
                                              .app_sessions_repo = &options.app_sessions,
                                              .tool_session_service = &options.app_session_service,
                                              .addresses = addresses,
                                          }});
  auto executor = NewExecutableSchema(api->root);
  if (!executor) return std::unexpected(executor.error());
  api->executor = std::move(*executor);
  // Shares the record's ownership, so that the resolvers live as long as the executor.
  return std::shared_ptr<const graphql::Executor>(api, api->executor.get());
}

}  // namespace

Result<appdev::RunningServer> StartDevServer(const appdev::DevServerOptions& options,
                                             const PlatformAddresses& addresses) {
  return StartTweakedDevServer(options, addresses, {});
}

Result<appdev::RunningServer> StartTweakedDevServer(const appdev::DevServerOptions& options,
                                                    const PlatformAddresses& addresses,
                                                    const ServerTweak& tweak) {
  auto executor = BindApi(options, addresses);
  if (!executor) return std::unexpected(executor.error());
  RequestLayers layers{.organizations = &stub_organizations, .users = &stub_users};
  auto service = std::make_shared<ExecutorService>(*executor, layers);
  auto dev_status = NewDevStatusSchema(options.status);
  if (!dev_status) return std::unexpected(dev_status.error());

  http::ServerOptions server_options;
  server_options.host = options.host;
  server_options.port = options.port;
  server_options.graphql = std::move(service);
  server_options.registrars = {http::RegisterEmbeddedSpa};
  server_options.graphql_path = options.graphql_path;
  server_options.playground_path = options.playground_path;
  server_options.endpoints = {
      {options.dev_status_path, std::make_shared<ExecutorService>(*dev_status, layers)}};
  if (tweak) tweak(server_options);
  auto created = http::CreateServer(std::move(server_options));
  if (!created) return std::unexpected(created.error());
  std::shared_ptr<http::Server> server = std::move(*created);
  if (auto started = server->Start(); !started) return std::unexpected(started.error());
  return appdev::RunningServer{.port = server->Port(), .close = [server] { server->Close(); }};
}

}  // namespace qv::devapi
