#include "devapi/dev_server.h"

#include <condition_variable>
#include <mutex>

#include "devapi/dev_status_api.h"
#include "devapi/executable.h"
#include "devapi/service.h"
#include "http/server.h"
#include "http/static_files.h"

namespace qv::devapi {

namespace {

class DevApiServer final : public appdev::DevServer {
 public:
  DevApiServer(std::unique_ptr<Resolver> root, std::unique_ptr<http::Server> server,
               std::function<void(unsigned)> serving)
      : root_(std::move(root)), server_(std::move(server)), serving_(std::move(serving)) {}

  ~DevApiServer() override { server_->Close(); }

  Status Serve() override {
    // Started under the lock: a Close from another task then either comes first (nothing is
    // started) or waits until the server has started, and never meets it half started.
    std::unique_lock lock(mutex_);
    if (closed_) return {};
    if (auto started = server_->Start(); !started) return started;
    if (serving_) {
      lock.unlock();
      serving_(server_->Port());
      lock.lock();
    }
    closedChanged_.wait(lock, [&] { return closed_; });
    return {};
  }

  Status Close() override {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return {};
      closed_ = true;
    }
    closedChanged_.notify_all();
    server_->Close();
    return {};
  }

 private:
  std::unique_ptr<Resolver> root_;  // the executor's resolvers refer to it
  std::unique_ptr<http::Server> server_;
  std::function<void(unsigned)> serving_;
  std::mutex mutex_;  // guards closed_ and starting server_
  std::condition_variable closedChanged_;
  bool closed_ = false;
};

}  // namespace

Result<std::shared_ptr<appdev::DevServer>> CreateDevServer(const appdev::DevServerOptions& options) {
  return CreateTweakedDevServer(options, {});
}

Result<std::shared_ptr<appdev::DevServer>> CreateTweakedDevServer(const appdev::DevServerOptions& options,
                                                                  const ServerTweak& tweak) {
  auto root = std::make_unique<Resolver>(Resolver{
      .ToolsRepo = &options.tools,
      .UsersRepo = &options.users,
      .OrganizationsRepo = &options.organizations,
      .AppSessionsRepo = &options.appSessions,
      .ToolSessionService = &options.appSessionService,
  });
  auto executor = NewExecutableSchema(*root);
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
  auto server = http::CreateServer(std::move(serverOptions));
  return std::make_shared<DevApiServer>(std::move(root), std::move(server), options.serving);
}

}  // namespace qv::devapi
