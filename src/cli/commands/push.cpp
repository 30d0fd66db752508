#include "cli/commands/push.h"

#include <CLI/CLI.hpp>

namespace qv::cli {

void RegisterPush(Command& parent, Context& ctx) {
  auto options = std::make_shared<PushOptions>();
  auto command = std::make_unique<Command>();
  command->use = "push [path]";
  command->short_help = "Pushes the app and returns a shareable URL";
  command->long_help =
      "Zip-compresses the tool project and pushes it to the quorvane server, which\n"
      "builds a docker image and runs it as a container.\n"
      "A URL is generated which provides access to the tool, anyone with the URL can access the "
      "tool.";
  command->run = [options, &ctx](const std::vector<std::string>& args) {
    return RunPush(*options, args, ctx);
  };
  Command& added = parent.Add(std::move(command));
  added.app->add_flag("-v,--verbose", options->verbose,
                      "Provide more verbose output of the push process");
}

int RunPush(const PushOptions&, const std::vector<std::string>&, Context&) {
  return 0;  // not built yet
}

}  // namespace qv::cli
