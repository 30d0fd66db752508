/*
 * Builds the command tree and, in step with it, CLI11's tree of subcommands that parses the flags.
 */
#include "cli/command.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>

namespace qv::cli {

std::string Command::Name() const { return use.substr(0, use.find(' ')); }

std::string Command::Path() const {
  return parent == nullptr ? Name() : parent->Path() + " " + Name();
}

Command& Command::Add(std::unique_ptr<Command> child) {
  child->parent = this;
  // Needs this node's own `app`, so a tree grows from the root down; the child's flags can be
  // bound only after this call.
  child->app = app->add_subcommand(child->Name(), child->short_help);
  for (const std::string& alias : child->aliases) child->app->alias(alias);
  children.push_back(std::move(child));
  return *children.back();
}

const Error ErrUnknownCommand("unknown command");

Status NoArgs(const Command& command, const std::vector<std::string>& args) {
  if (args.empty()) return {};
  return Fail(
      Error::Wrap(fmt::format("unknown command \"{}\" for \"{}\"", args.front(), command.Path()),
                  ErrUnknownCommand));
}

}  // namespace qv::cli
