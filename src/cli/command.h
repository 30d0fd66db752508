#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace CLI {
class App;
}

namespace qv::cli {

/// One node of the command tree. Flags are bound on `app`; everything else the shell decides.
struct Command {
  using ArgsCheck = std::function<Status(const Command&, const std::vector<std::string>&)>;
  /// Returns the process exit status.
  using Handler = std::function<int(const std::vector<std::string>& args)>;

  std::string use;  // first word is the name
  std::vector<std::string> aliases;
  std::string short_help;
  std::string long_help;
  ArgsCheck args_check;  // empty: any words are accepted
  /// The words its argument can be, offered by the completion scripts; empty: free text.
  std::vector<std::string> argument_values;
  Handler run;  // empty: the command prints its help
  /// The login gate runs first: nobody logged in stops it, an expired access token is refreshed.
  bool requires_login = false;
  CLI::App* app = nullptr;
  Command* parent = nullptr;
  std::vector<std::unique_ptr<Command>> children;

  std::string Name() const;
  /// The root name and the names below it joined by blanks, e.g. "quorvane organization list".
  std::string Path() const;

  /// Adds a child, creating its flag parser node.
  Command& Add(std::unique_ptr<Command> child);
};

/// Identity of the "unknown command" refusal, whatever command and word it names.
extern const Error ErrUnknownCommand;

/// The standard "no words allowed" rule: a word is reported as an unknown command.
Status NoArgs(const Command& command, const std::vector<std::string>& args);

}  // namespace qv::cli
