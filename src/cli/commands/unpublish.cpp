#include "cli/commands/unpublish.h"

#include "cli/commands/app_commands.h"
#include "platform/clients.h"

namespace qv::cli {

namespace {

int RunUnpublish(Context& ctx) {
  std::ostream& out = ctx.out;
  const platform::GraphQLClient& client = platform::GetClient();
  auto app_id = app_commands::ReadAppID(out);
  if (!app_id) return 1;
  auto app = platform::Query(*app_id, client);
  if (!app) {
    out << "The app could not be found in the database.\n";
    return 1;
  }
  if (app->PublicURL.empty()) {
    out << "The app is currently not published to the public app gallery!\n";
    return 0;
  }
  if (auto unpublished = platform::Unpublish(*app_id, client); !unpublished) {
    out << "An error occurred when unpublishing the app\n";
    app_commands::PrintWithError(out, "Error: ", unpublished.error());
    return 1;
  }
  out << "The app has been removed from the public app gallery!\n";
  return 0;
}

}  // namespace

void RegisterUnpublish(Command& parent, Context& ctx) {
  auto command = std::make_unique<Command>();
  command->use = "unpublish";
  command->short_help = "Removes a published app from the public app gallery";
  command->run = [&ctx](const std::vector<std::string>&) { return RunUnpublish(ctx); };
  parent.Add(std::move(command));
}

}  // namespace qv::cli
