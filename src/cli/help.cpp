/*
 * Builds a command's help text from the command tree and the options registered with CLI11.
 * HelpText joins the sections in a fixed order and drops optional ones with nothing to show.
 * OwnFlags and InheritedFlags split the options between Flags and Global Flags, and DescribeFlag
 * turns an option into the pair of strings that FlagBlock lines up.
 */
#include "cli/help.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>

namespace qv::cli {
namespace {

FlagHelp DescribeFlag(const CLI::Option& option) {
  std::vector<std::string> names;
  for (const auto& name : option.get_snames()) names.push_back("-" + name);
  for (const auto& name : option.get_lnames()) names.push_back("--" + name);
  std::string text = fmt::format("{}", fmt::join(names, ", "));
  if (option.get_type_size() != 0 && !option.get_type_name().empty()) {
    text += " " + option.get_type_name();
  }
  std::string description = option.get_description();
  const std::string& fallback = option.get_default_str();
  if (!fallback.empty()) {
    // A string default is quoted and others are bare: (default "info") against (default 5).
    description += option.get_type_name() == "string" ? fmt::format(" (default \"{}\")", fallback)
                                                      : fmt::format(" (default {})", fallback);
  }
  return {text, description};
}

// Long names line up whether or not a flag has a short one.
std::string FlagBlock(const std::vector<FlagHelp>& flags) {
  // A short name takes four more places, as in "-v, ", so a flag without one is indented by six
  // spaces rather than two.
  auto left = [](const FlagHelp& flag) {
    return (flag.names.starts_with("--") ? "      " : "  ") + flag.names;
  };
  size_t width = 0;
  for (const FlagHelp& flag : flags) width = std::max(width, left(flag).size());
  std::string out;
  for (const FlagHelp& flag : flags) {
    out += fmt::format("{:<{}}   {}\n", left(flag), width, flag.description);
  }
  return out;
}

bool IsHelp(const CLI::Option& option) {
  // Compares the whole list, so an option with a second long name would not match.
  return option.get_lnames() == std::vector<std::string>{"help"};
}

bool IsLogLevel(const CLI::Option& option) {
  return option.get_lnames() == std::vector<std::string>{"log-level"};
}

const Command& Root(const Command& command) {
  const Command* c = &command;
  while (c->parent != nullptr) c = c->parent;
  return *c;
}

}  // namespace

std::vector<FlagHelp> OwnFlags(const Command& command) {
  // Help gets its own entry naming the command; the option CLI11 holds for it is skipped below.
  std::vector<FlagHelp> flags{{"-h, --help", "help for " + command.Name()}};
  for (const CLI::Option* option : command.app->get_options()) {
    // Below the root, log-level is left to the global section. Another root flag repeated on
    // subcommands would need the same test, or it would appear in both sections.
    bool inherited = command.parent != nullptr && IsLogLevel(*option);
    if (!IsHelp(*option) && !inherited) flags.push_back(DescribeFlag(*option));
  }
  // Sorts by long name, ignoring the short one. Each flag needs a long name, since substr throws
  // when find returns npos.
  std::ranges::sort(flags, {},
                    [](const FlagHelp& f) { return f.names.substr(f.names.find("--")); });
  return flags;
}

std::vector<FlagHelp> InheritedFlags(const Command& command) {
  std::vector<FlagHelp> flags;
  if (command.parent == nullptr) return flags;
  for (const CLI::Option* option : Root(command).app->get_options()) {
    if (!IsHelp(*option) && option->get_lnames() != std::vector<std::string>{"version"}) {
      flags.push_back(DescribeFlag(*option));
    }
  }
  return flags;
}

std::string HelpText(const Command& command) {
  std::string out;
  const std::string& about = command.long_help.empty() ? command.short_help : command.long_help;
  if (!about.empty()) out += about + "\n\n";

  out += "Usage:\n";
  std::string prefix = command.parent == nullptr ? "" : command.parent->Path() + " ";
  if (command.run) {
    std::string line = prefix + command.use;
    // With the parent path quorvane, "push [path]" turns into "quorvane push [path] [flags]"; a
    // use text that already places [flags] is left alone.
    if (line.find("[flags]") == std::string::npos) line += " [flags]";
    out += "  " + line + "\n";
  }
  if (!command.children.empty()) out += "  " + command.Path() + " [command]\n";

  if (!command.aliases.empty()) {
    std::vector<std::string> names{command.Name()};
    names.insert(names.end(), command.aliases.begin(), command.aliases.end());
    out += fmt::format("\nAliases:\n  {}\n", fmt::join(names, ", "));
  }

  if (!command.children.empty()) {
    // Pointers are sorted, so the tree keeps its own order.
    std::vector<const Command*> sorted;
    for (const auto& child : command.children) sorted.push_back(child.get());
    std::ranges::sort(sorted, {}, [](const Command* c) { return c->Name(); });
    size_t width = 0;
    for (const Command* c : sorted) width = std::max(width, c->Name().size());
    out += "\nAvailable Commands:\n";
    for (const Command* c : sorted) {
      out += fmt::format("  {:<{}}   {}\n", c->Name(), width, c->short_help);
    }
  }

  out += "\nFlags:\n" + FlagBlock(OwnFlags(command));
  if (auto global = InheritedFlags(command); !global.empty()) {
    out += "\nGlobal Flags:\n" + FlagBlock(global);
  }

  if (!command.children.empty()) {
    out += fmt::format("\nUse \"{} [command] --help\" for more information about a command.\n",
                       command.Path());
  }
  return out;
}

}  // namespace qv::cli
