#include "cli/commands/list.h"

#include "cli/commands/app_commands.h"
#include "platform/clients.h"

namespace qv::cli {

void RegisterList(Command& parent, Context& ctx) {
  auto command = std::make_unique<Command>();
  command->use = "list";
  command->short_help = "List all your apps (login required)";
  command->run = [&ctx](const std::vector<std::string>&) {
    const platform::GraphQLClient& client = platform::GetClient();
    if (!app_commands::LoggedIn(ctx)) {
      ctx.out << "Command requires login.\n Use \"quorvane login\" to login or sign up.\n";
      return 0;
    }
    auto [apps, status] = platform::QueryList(client);
    if (!status) {
      ctx.out << status.error().Message() << "\n";
      app_commands::PrintWithError(ctx.out, "Error: ", status.error());
      return 1;
    }
    ctx.out << app_commands::AppTable(apps).Render(app_commands::UseColor(ctx)) << "\n";
    return 0;
  };
  parent.Add(std::move(command));
}

}  // namespace qv::cli
