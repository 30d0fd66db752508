#pragma once

#include <string>
#include <vector>

#include "cli/command.h"

namespace qv::cli {

/// One flag as help texts and manual pages show it.
struct FlagHelp {
  std::string names;        ///< "-l, --log-level Log level", "--json"
  std::string description;  ///< with the default, when there is one
};

/// The command's own flags (help included), sorted by long name.
std::vector<FlagHelp> OwnFlags(const Command& command);
/// The root's flags that a sub-command accepts too; empty for the root.
std::vector<FlagHelp> InheritedFlags(const Command& command);

/// The help text of a command: description, usage, aliases, sub-commands sorted by name, its own
/// flags and the flags it inherits from the root.
std::string HelpText(const Command& command);

}  // namespace qv::cli
