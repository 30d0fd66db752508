/*
 * Adds the "organization" command group with "create" and "list". Creating asks for a name and
 * sends it to the platform, asking again as long as the platform refuses the name as invalid.
 * Listing shows the user's organizations as a table or as JSON through ShowRecords. Both handlers
 * test the login themselves and print a hint when there is none.
 */
#include "cli/commands/organization.h"

#include <CLI/CLI.hpp>

#include "cli/color.h"
#include "cli/commands/app_commands.h"
#include "cli/prompt/prompt.h"
#include "cli/terminal_text.h"
#include "platform/clients.h"

namespace qv::cli {

namespace {

constexpr std::string_view kLoginHint =
    "Command requires login.\nUse \"quorvane login\" to login or sign up.\n";

/// Asks for the organization's name; Enter alone takes the default.
Result<std::string> RunOrganizationCreateWizard(Context& ctx) {
  prompt::Prompter prompter(
      {ctx.in, ctx.out, ctx.stdin_is_terminal ? prompt::kStandardInput : -1, UseColor(ctx)});
  prompt::TextQuestion question;
  question.message = "Allowed inputs: a-z, A-Z, 0-9, \"-\", \" \"\nName of the organization:";
  // Within the platform's name rule (letters, digits, blanks, hyphens): a default with an
  // apostrophe would be refused on every Enter.
  question.default_answer = "users organization";
  question.validate = prompt::Required;
  return prompter.Ask(question);
}

int RunOrganizationCreate(Context& ctx) {
  std::ostream& out = ctx.out;
  const platform::GraphQLClient& client = ctx.platform->GetClient();
  // Tested before the wizard, so that nobody types a name that could not be sent. The hint comes
  // with status 0.
  if (!app_commands::LoggedIn(ctx)) {
    out << kLoginHint;
    return 0;
  }
  // Each round builds a new prompter and asks again. The loop is left by a created organization, a
  // failed prompt, or a platform error other than an invalid name.
  for (;;) {
    auto name = RunOrganizationCreateWizard(ctx);
    if (!name) {
      app_commands::PrintWithError(out, "Error: ", name.error());
      return 1;
    }
    auto organization = platform::CreateOrganization(*name, client);
    if (organization) {
      out << "\nThe organization has been created!\n"
          << PlainText(organization->String(ctx.settings.web_url)) << "\n";
      return 0;
    }
    // Only an invalid name can be put right by typing another one; other errors would come back
    // for a new name too, so they are reported and end the command.
    if (!organization.error().Is(platform::ErrOrganizationNameInvalid))
      return app_commands::ReportFailure(out, organization.error());
    out << "The input name contains invalid characters. Please choose another name or press "
           "ctrl + c to quit.\n";
  }
}

}  // namespace

int RunOrganizationList(const OrganizationListOptions& options, Context& ctx) {
  const platform::GraphQLClient& client = ctx.platform->GetClient();
  // With --json, standard output carries the records and nothing else.
  std::ostream& out = options.json ? ctx.err : ctx.out;
  if (!app_commands::LoggedIn(ctx)) {
    out << "Command requires login.\n Use \"quorvane login\" to login or sign up.\n";
    // With --json the hint went to standard error, and a script reading standard output sees
    // nothing; status 1 tells it that this is not an empty list.
    return options.json ? 1 : 0;
  }
  return app_commands::ShowRecords(ctx, options.json, out, platform::QueryUser(client),
                                   &app_commands::OrganizationsJson,
                                   &app_commands::OrganizationTable);
}

void RegisterOrganization(Command& parent, Context& ctx) {
  auto group = std::make_unique<Command>();
  group->use = "organization";  // no handler: prints its help whatever words follow
  // The group has been moved into the parent, so the subcommands are attached through the
  // reference Add returns.
  Command& organization = parent.Add(std::move(group));

  auto create = std::make_unique<Command>();
  create->use = "create";
  create->short_help = "Creates an organization (login required)";
  create->long_help =
      "The organization feature is a structured space to keep the apps that you work on with "
      "team members. Organizations help to arrange your apps, manage who has access to them, and "
      "simplify the workflow with your team.";
  create->run = [&ctx](const std::vector<std::string>&) { return RunOrganizationCreate(ctx); };
  organization.Add(std::move(create));

  // Shared between the handler and the --json flag below: parsing writes the field that the
  // handler reads later, after this function has returned.
  auto list_options = std::make_shared<OrganizationListOptions>();
  auto list = std::make_unique<Command>();
  list->use = "list";
  list->short_help = "List all your organizations (login required)";
  list->run = [list_options, &ctx](const std::vector<std::string>&) {
    return RunOrganizationList(*list_options, ctx);
  };
  Command& added = organization.Add(std::move(list));
  added.app->add_flag("--json", list_options->json, std::string(app_commands::kJsonFlagUsage));
}

}  // namespace qv::cli
