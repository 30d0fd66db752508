#include "cli/commands/publish.h"

namespace qv::cli {

void RegisterPublish(Command& parent, Context& ctx) {
  auto command = std::make_unique<Command>();
  command->use = "publish";
  command->short_help = "Publishes an app to the public app gallery";
  // Does nothing until the command is built.
  command->run = [](const std::vector<std::string>&) { return 0; };
  parent.Add(std::move(command));
}

}  // namespace qv::cli
