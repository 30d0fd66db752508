/*
 * Adds the "log" command, which streams an app's log entries to the terminal. RunLog enters the
 * app's folder, reads the app ID there, and hands a subscription for that ID to events::Follow,
 * which passes payloads to HandleLogEntry.
 */
#include "cli/commands/log.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "cli/commands/events.h"
#include "cli/terminal_text.h"
#include "common/utf16.h"
#include "platform/clients.h"
#include "project/tool_id.h"

namespace qv::cli {

void RegisterLog(Command& parent, Context& ctx) {
  auto command = std::make_unique<Command>();
  command->use = "log";
  command->short_help = "Display running application logs";
  command->requires_login = true;
  command->long_help =
      "This command initiates the logging process, providing last hour of application logs for "
      "monitoring and troubleshooting purposes.";
  command->run = [&ctx](const std::vector<std::string>& args) { return RunLog(args, ctx); };
  parent.Add(std::move(command));
}

int RunLog(const std::vector<std::string>& args, Context& ctx) {
  const std::string folder = args.empty() ? "." : args.front();
  std::error_code moved;
  // Has to come before ReadToolID, whose "." then means the requested folder. With the error_code
  // overload, a folder that cannot be entered is reported below instead of being thrown as a
  // filesystem_error.
  std::filesystem::current_path(PathFromUtf8(folder), moved);
  if (moved) {
    ctx.out << fmt::format("Could not access \"{}\"", folder);
    return 0;
  }
  // An unreadable app ID file is not reported: the platform refuses the empty ID instead.
  std::string app_id = project::ReadToolID(".").value_or("");

  auto client = ctx.platform->GetSubscriptionClient();
  std::ostream& out = ctx.out;
  Status result = events::Follow(
      *client, platform::LogsSubscription(app_id),
      [&out](const Result<std::string>& payload) { return events::HandleLogEntry(payload, out); },
      out);
  if (!result) out << "Error listening for logs. " << PlainText(result.error().Message()) << "\n";
  return 0;
}

}  // namespace qv::cli
