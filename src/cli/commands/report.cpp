#include "cli/commands/report.h"

namespace qv::cli {

void RegisterReport(Command& parent, Context& ctx) {
  auto command = std::make_unique<Command>();
  command->use = "report";
  command->short_help = "Opens the quorvane report page in the default browser";
  command->args_check = NoArgs;
  // Does nothing until the command is built.
  command->run = [](const std::vector<std::string>&) { return 0; };
  parent.Add(std::move(command));
}

}  // namespace qv::cli
