#include "cli/commands/init.h"

#include <CLI/CLI.hpp>

namespace qv::cli {

void RegisterInit(Command& parent, Context& ctx) {
  auto options = std::make_shared<InitOptions>();
  auto command = std::make_unique<Command>();
  command->use = "init [flags]";
  command->aliases = {"initialize"};
  command->short_help = "Initialize a quorvane project";
  command->long_help = "Helps the user bootstrap a python project as a quorvane project.";
  command->args_check = NoArgs;
  command->run = [options, &ctx](const std::vector<std::string>&) { return RunInit(*options, ctx); };
  Command& added = parent.Add(std::move(command));
  CLI::App& app = *added.app;
  app.add_option("-n,--name", options->name, "Name of the app")->type_name("string");
  app.add_option("-d,--description", options->description, "Description of your app")
      ->type_name("string");
  app.add_option("-t,--app-library", options->app_library, "Library the app is made with")
      ->type_name("string");
  app.add_option("-f,--app-file", options->app_file, "Path to that main file of the project")
      ->type_name("string");
  app.add_option("-r,--requirements-file", options->requirements_file,
                 "Requirements file of the project")
      ->type_name("string");
}

int RunInit(const InitOptions&, Context&) { return 0; }  // not built yet

}  // namespace qv::cli
