/*
 * Publishes the app of the current directory to the public gallery and prints its address.
 * RegisterPublish adds the command, whose handler runs RunPublish; that reads the current app,
 * asks the platform to publish it if needed, and returns 1 on failure.
 */
#include "cli/commands/publish.h"

#include "cli/commands/app_commands.h"
#include "cli/terminal_text.h"
#include "platform/clients.h"

namespace qv::cli {

namespace {

int RunPublish(Context& ctx) {
  std::ostream& out = ctx.out;
  const platform::GraphQLClient& client = ctx.platform->GetClient();
  auto current = app_commands::ReadCurrentApp(out, client);
  if (!current) return 1;
  // A public address marks the app as published, so running the command again only prints the
  // address and succeeds.
  if (!current->app.public_url.empty()) {
    out << "The app has already been published to the open app gallery!\n"
        << "Access it here: " << PlainText(current->app.public_url) << "\n";
    return 0;
  }
  auto published = platform::Publish(current->id, client);
  if (!published) {
    out << "An error occurred when publishing the app\n";
    app_commands::PrintWithError(out, "Error: ", published.error());
    return 1;
  }
  out << "The app has been published to the open app gallery!\n"
      << "Access it here: " << PlainText(published->public_url) << "\n";
  return 0;
}

}  // namespace

void RegisterPublish(Command& parent, Context& ctx) {
  auto command = std::make_unique<Command>();
  command->use = "publish";
  command->short_help = "Publishes an app to the public app gallery";
  // Captured by reference: `ctx` must outlive the command tree.
  command->run = [&ctx](const std::vector<std::string>&) { return RunPublish(ctx); };
  parent.Add(std::move(command));
}

}  // namespace qv::cli
