/*
 * Turns the words and flags of the dev command into settings for a local development session and
 * runs it. The parser writes flags into one shared DevOptions, the handler adds the module and
 * class from the argument, and RunDev picks the Python interpreter, builds the output and starts
 * the session. CheckDevArgs must have accepted the words before the handler runs, because the
 * handler uses the parsed location without testing it.
 */
#include "cli/commands/dev.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>

#include "appdev/dev_session.h"
#include "appdev/output.h"
#include "appdev/package_cache.h"
#include "appdev/python_setup.h"
#include "appdev/warm_interpreter.h"
#include "auth/browser.h"
#include "cli/color.h"
#include "devapi/dev_server.h"

namespace qv::cli {

Result<AppLocation> ParseAppLocation(std::string_view text) {
  // "app.py:App" gives "app.py" and "App", and ":" passes with two empty pieces; "app.py" and
  // "a:b:c" fail.
  if (std::ranges::count(text, ':') != 1) {
    return Fail(fmt::format("invalid app location '{}', there must be exactly 1 ':'", text));
  }
  auto colon = text.find(':');
  return AppLocation{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

Status CheckDevArgs(const std::vector<std::string>& args) {
  if (args.empty()) return Fail("an app module and class must be specified");
  if (args.size() > 1) return Fail("too many arguments. only one app can be specified");
  auto location = ParseAppLocation(args.front());
  if (!location) return Fail(location.error());
  return {};
}

void RegisterDev(Command& parent, Context& ctx) {
  // Shared because the flag parser writes into these fields after this function has returned; the
  // handler's copy of the pointer keeps them alive.
  auto options = std::make_shared<DevOptions>();
  auto command = std::make_unique<Command>();
  command->use = "dev MODULE:CLASS";
  command->short_help = "Develop and run quorvane app engine apps locally.";
  command->args_check = [](const Command&, const std::vector<std::string>& args) {
    return CheckDevArgs(args);
  };
  command->run = [options, &ctx](const std::vector<std::string>& args) {
    auto location = ParseAppLocation(args.front());  // checked by args_check
    // Works on a copy, so the module and class of a run do not stay in the object the flags are
    // bound to.
    DevOptions run = *options;
    run.module_path = location->module_path;
    run.class_name = location->class_name;
    return RunDev(run, ctx);
  };
  // Add creates the parser node, so flags can be bound only from here on.
  Command& added = parent.Add(std::move(command));
  // default_str sets just the text shown in the help; the value used comes from DevOptions, so the
  // two must be changed together. The same holds for the host.
  added.app->add_option("--port", options->port, "The GraphQL Port")
      ->type_name("string")
      ->default_str("7001");
  added.app
      ->add_option("--host", options->host,
                   "The address to listen on; any but loopback exposes the app to the network")
      ->type_name("string")
      ->default_str("127.0.0.1");
  added.app
      ->add_option("--python", options->python,
                   "Path to the python interpreter, eg. \"python\", or \"./venv/bin/python\" "
                   "(default: the active virtual environment's, else python, else python3)")
      ->type_name("string");
  added.app->add_flag("--open", options->open, "Open the web UI in the browser once it is served");
  added.app->add_flag("--watch-imports", options->watch_imports,
                      "Also reload when a file of your own code that the app imports is saved "
                      "(below the app file's folder; not the standard library or installed "
                      "packages)");
}

int RunDev(const DevOptions& options, Context& ctx) {
  appdev::WarmCommandExecutor executor;  // outlives the session, which runs through it
  // The first read runs with the bundled copy beside the import check, which an interpreter
  // without the package needs; where the check finds the package installed, it reads again.
  auto ahead = appdev::ResolvePythonAhead(options.python, ctx.getenv, executor);
  appdev::PythonSetup python;
  if (ahead) {
    python.interpreter = ahead->interpreter;
    python.module_path = ahead->module_path;
  } else {
    // Nothing was resolved ahead, so this call does the work and settle_module_path below stays
    // null.
    python = appdev::ResolvePython(options.python, ctx.getenv, executor);
  }
  // The problem is reported but does not end the command; the session still starts with what was
  // resolved.
  if (python.problem) {
    ctx.out << "Could not unpack the bundled quorvane package: " << python.problem->Message()
            << "\n";
  }
  auto output =
      appdev::NewStyledOutput(options.module_path, options.class_name, ctx.out, UseColor(ctx));
  appdev::DevCommandSettings settings{
      .python_interpreter_path = python.interpreter,
      .python_module_path = python.module_path,
      .settle_module_path = ahead ? ahead->settle : nullptr,
      .host = options.host,
      .port = options.port,
      .path = ctx.getenv("PATH").value_or(""),
      .watch_imports = options.watch_imports,
      .executor = &executor,
  };
  if (options.open) {
    settings.open_in_browser = [getenv = ctx.getenv](const std::string& url) {
      return auth::OpenInBrowser(url, getenv);
    };
  }
  const devapi::PlatformAddresses addresses{
      .frontend_public_url = ctx.settings.frontend_public_url,
      .proxy_public_url = ctx.settings.proxy_public_url,
  };
  // The session calls the lambda with its own server options, and the platform addresses, captured
  // by value, are added there. The session's result becomes the exit status.
  return appdev::CreateAndRunDevSession(options.module_path, options.class_name, settings, *output,
                                        [addresses](const appdev::DevServerOptions& server) {
                                          return devapi::StartDevServer(server, addresses);
                                        });
}

}  // namespace qv::cli
