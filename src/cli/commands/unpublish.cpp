#include "cli/commands/unpublish.h"

namespace qv::cli {

void RegisterUnpublish(Command& parent, Context& ctx) {
  auto command = std::make_unique<Command>();
  command->use = "unpublish";
  command->short_help = "Removes a published app from the public app gallery";
  // Does nothing until the command is built.
  command->run = [](const std::vector<std::string>&) { return 0; };
  parent.Add(std::move(command));
}

}  // namespace qv::cli
