/*
 * Adds a command that takes the current app out of the public gallery. The app is read first, and
 * an empty public URL means there is nothing to withdraw, so the run ends with status 0 and sends
 * no unpublish request.
 */
#include "cli/commands/unpublish.h"

#include "cli/commands/app_commands.h"
#include "platform/clients.h"

namespace qv::cli {

namespace {

int RunUnpublish(Context& ctx) {
  std::ostream& out = ctx.out;
  const platform::GraphQLClient& client = ctx.platform->GetClient();
  auto current = app_commands::ReadCurrentApp(out, client);
  if (!current) return 1;
  if (current->app.public_url.empty()) {
    out << "The app is currently not published to the public app gallery!\n";
    return 0;
  }
  if (auto unpublished = platform::Unpublish(current->id, client); !unpublished) {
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
  // ctx is held by reference and must outlive the command.
  command->run = [&ctx](const std::vector<std::string>&) { return RunUnpublish(ctx); };
  parent.Add(std::move(command));
}

}  // namespace qv::cli
