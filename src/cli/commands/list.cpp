#include "cli/commands/list.h"

namespace qv::cli {

void RegisterList(Command& parent, Context& ctx) {
  auto command = std::make_unique<Command>();
  command->use = "list";
  command->short_help = "List all your apps (login required)";
  // Does nothing until the command is built.
  command->run = [](const std::vector<std::string>&) { return 0; };
  parent.Add(std::move(command));
}

}  // namespace qv::cli
