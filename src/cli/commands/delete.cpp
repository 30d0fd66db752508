#include "cli/commands/delete.h"

namespace qv::cli {

void RegisterDelete(Command& parent, Context& ctx) {
  auto command = std::make_unique<Command>();
  command->use = "delete";
  command->short_help = "Deletes the app and removes its associated resources";
  command->long_help = "Removes the app from the server and deletes any associated resources, such as docker images or containers.\nThis action cannot be undone.";
  // Does nothing until the command is built.
  command->run = [](const std::vector<std::string>&) { return 0; };
  parent.Add(std::move(command));
}

}  // namespace qv::cli
