/*
 * Adds the "list" command, which queries the user's apps and shows them as a table or, with
 * --json, as JSON. RunList only picks the output stream and the two formatters; ShowRecords does
 * the rest.
 */
#include "cli/commands/list.h"

#include <CLI/CLI.hpp>

#include "cli/commands/app_commands.h"
#include "platform/clients.h"

namespace qv::cli {

void RegisterList(Command& parent, Context& ctx) {
  auto options = std::make_shared<ListOptions>();
  auto command = std::make_unique<Command>();
  command->use = "list";
  command->short_help = "List all your apps (login required)";
  command->requires_login = true;
  // The handler shares ownership of the options with the --json flag's target, since it runs after
  // RegisterList has returned.
  command->run = [options, &ctx](const std::vector<std::string>&) {
    return RunList(*options, ctx);
  };
  Command& added = parent.Add(std::move(command));
  added.app->add_flag("--json", options->json, std::string(app_commands::kJsonFlagUsage));
}

int RunList(const ListOptions& options, Context& ctx) {
  const platform::GraphQLClient& client = ctx.platform->GetClient();
  // With --json, standard output carries the records and nothing else.
  std::ostream& out = options.json ? ctx.err : ctx.out;
  return app_commands::ShowRecords(ctx, options.json, out, platform::QueryList(client),
                                   &app_commands::AppsJson, &app_commands::AppTable);
}

}  // namespace qv::cli
