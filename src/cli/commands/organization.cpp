#include "cli/commands/organization.h"

namespace qv::cli {

void RegisterOrganization(Command& parent, Context& ctx) {
  auto group = std::make_unique<Command>();
  group->use = "organization";  // no handler: prints its help whatever words follow
  Command& organization = parent.Add(std::move(group));

  auto create = std::make_unique<Command>();
  create->use = "create";
  create->short_help = "Creates an organization (login required)";
  create->long_help =
      "The organization feature is a structured space to keep the apps that you work on with "
      "team members. Organizations help to arrange your apps, manage who has access to them, and "
      "simplify the workflow with your team.";
  create->run = [](const std::vector<std::string>&) { return 0; };  // not built yet
  organization.Add(std::move(create));

  auto list = std::make_unique<Command>();
  list->use = "list";
  list->short_help = "List all your organizations (login required)";
  list->run = [](const std::vector<std::string>&) { return 0; };  // not built yet
  organization.Add(std::move(list));
}

}  // namespace qv::cli
