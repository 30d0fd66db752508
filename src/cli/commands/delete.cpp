/*
 * Implements the delete command: it finds the app of the current directory, asks the platform to
 * remove it and turns the answer into a message and an exit status. When ReadCurrentApp gives
 * nothing it has already printed why, so that path just returns 1. Later failures come in two
 * forms, a failed query or an answer of another type than success, and both print the same text
 * followed by the error.
 */
#include "cli/commands/delete.h"

#include "cli/commands/app_commands.h"
#include "platform/clients.h"

namespace qv::cli {

namespace {

const app_commands::CurrentAppWords kDeleteWords{
    .not_an_app =
        "Sorry, we could not recognize your app in the specified directory. \nRun "
        "\"quorvane init\" to initialize the app in Quorvane.\n",
    .unreadable =
        "Whoops! An error occurred when reading the app ID. \n Please make sure you are "
        "in the correct directory and try again.\n",
    .unknown =
        "Sorry, we could not find the app in our database. \nPlease, make sure that the App "
        "ID in the .quorvane.toml file is correct and try again.\n",
};

constexpr std::string_view kDeleteFailed =
    "An error occurred while removing the app from Quorvane. Please try again.";

int RunDelete(Context& ctx) {
  std::ostream& out = ctx.out;
  const platform::GraphQLClient& client = ctx.platform->GetClient();
  auto current = app_commands::ReadCurrentApp(out, client, kDeleteWords);
  if (!current) return 1;
  auto deleted = platform::Delete(current->id, client);
  if (!deleted) {
    out << kDeleteFailed << "\n";
    app_commands::PrintWithError(out, "Error: ", deleted.error());
    return 1;
  }
  // The query itself can succeed while the removal does not; any type but this one counts as a
  // failure, with its result as the error text.
  if (deleted->type_name == "ToolDeleteSuccess") {
    out << "The app has been successfully removed from Quorvane\n";
    return 0;
  }
  out << kDeleteFailed << "\n";
  app_commands::PrintWithError(out, "Error: ", Error(deleted->result));
  return 1;
}

}  // namespace

void RegisterDelete(Command& parent, Context& ctx) {
  auto command = std::make_unique<Command>();
  command->use = "delete";
  command->short_help = "Deletes the app and removes its associated resources";
  command->long_help =
      "Removes the app from the server and deletes any associated resources, such as docker "
      "images or containers.\nThis action cannot be undone.";
  // Holds ctx by reference, so the context must outlive the command.
  command->run = [&ctx](const std::vector<std::string>&) { return RunDelete(ctx); };
  parent.Add(std::move(command));
}

}  // namespace qv::cli
