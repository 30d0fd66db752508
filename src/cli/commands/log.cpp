#include "cli/commands/log.h"

namespace qv::cli {

void RegisterLog(Command& parent, Context& ctx) {
  auto command = std::make_unique<Command>();
  command->use = "log";
  command->short_help = "Display running application logs";
  command->long_help = "This command initiates the logging process, providing last hour of application logs for monitoring and troubleshooting purposes.";
  // Does nothing until the command is built.
  command->run = [](const std::vector<std::string>&) { return 0; };
  parent.Add(std::move(command));
}

}  // namespace qv::cli
