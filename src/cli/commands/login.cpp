#include "cli/commands/login.h"

namespace qv::cli {

void RegisterLogin(Command& parent, Context& ctx) {
  auto command = std::make_unique<Command>();
  command->use = "login";
  command->short_help = "Login in to Quorvane";
  command->args_check = NoArgs;
  // Does nothing until the command is built.
  command->run = [](const std::vector<std::string>&) { return 0; };
  parent.Add(std::move(command));
}

}  // namespace qv::cli
