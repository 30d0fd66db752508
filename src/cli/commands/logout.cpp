#include "cli/commands/logout.h"

namespace qv::cli {

void RegisterLogout(Command& parent, Context& ctx) {
  auto command = std::make_unique<Command>();
  command->use = "logout";
  command->short_help = "Logout of the Quorvane CLI";
  // Does nothing until the command is built.
  command->run = [](const std::vector<std::string>&) { return 0; };
  parent.Add(std::move(command));
}

}  // namespace qv::cli
