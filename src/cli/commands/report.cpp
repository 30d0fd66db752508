/*
 * Adds a command without arguments that opens the configured web address in the default browser
 * and prints an error if that fails.
 */
#include "cli/commands/report.h"

#include "auth/browser.h"
#include "cli/terminal_text.h"

namespace qv::cli {

void RegisterReport(Command& parent, Context& ctx) {
  auto command = std::make_unique<Command>();
  command->use = "report";
  command->short_help = "Opens the quorvane report page in the default browser";
  command->args_check = NoArgs;
  // `ctx` is held by reference and must outlive the command.
  command->run = [&ctx](const std::vector<std::string>&) {
    ctx.out << "Opening the report page in your default browser 👌\n";
    // Flushed so that the message is visible before the browser is started.
    ctx.out.flush();
    // Started without waiting for it; whatever happens, the status is 0.
    if (auto opened = auth::StartBrowserCommand(ctx.settings.web_url, ctx.getenv); !opened) {
      ctx.out << "Error: " << PlainText(opened.error().Message()) << "\n";
    }
    return 0;
  };
  parent.Add(std::move(command));
}

}  // namespace qv::cli
