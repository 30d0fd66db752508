#include "cli/root.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <memory>
#include <ostream>

#include "cli/command.h"
#include "cli/commands/delete.h"
#include "cli/commands/dev.h"
#include "cli/commands/init.h"
#include "cli/commands/list.h"
#include "cli/commands/log.h"
#include "cli/commands/login.h"
#include "cli/commands/logout.h"
#include "cli/commands/organization.h"
#include "cli/commands/publish.h"
#include "cli/commands/push.h"
#include "cli/commands/report.h"
#include "cli/commands/unpublish.h"
#include "cli/completion.h"
#include "cli/help.h"
#include "cli/log_level.h"
#include "cli/login_gate.h"
#include "cli/terminal_text.h"
#include "common/build_settings.h"
#include "common/log.h"

namespace qv::cli {
namespace {

constexpr std::string_view kLogLevelUsage =
    "The log level, one of \"debug\", \"info\", \"warning\", or \"error\". Defaults to \"error\".";

/// The parsed tree and the values its root flags were bound to.
struct Tree {
  CLI::App app{"", "quorvane"};
  Command root;
  std::vector<std::string> log_level_values;
  bool help = false;
  bool version = false;
};

void BindCommands(Command& root, Context& ctx) {
  RegisterInit(root, ctx);
  RegisterPush(root, ctx);
  RegisterLog(root, ctx);
  RegisterDelete(root, ctx);
  RegisterLogin(root, ctx);
  RegisterLogout(root, ctx);
  RegisterDev(root, ctx);
  RegisterPublish(root, ctx);
  RegisterUnpublish(root, ctx);
  RegisterList(root, ctx);
  RegisterReport(root, ctx);
  RegisterOrganization(root, ctx);
}

// The parser's own commands: help and shell completion.
void BindParserCommands(Command& root, Context& ctx) {
  auto help = std::make_unique<Command>();
  help->use = "help [command]";
  help->short_help = "Help about any command";
  help->run = [&root, &ctx](const std::vector<std::string>& words) {
    const Command* target = &root;
    for (const std::string& word : words) {
      const Command* next = nullptr;
      for (const auto& child : target->children) {
        bool alias = std::ranges::find(child->aliases, word) != child->aliases.end();
        if (child->Name() == word || alias) next = child.get();
      }
      if (next == nullptr) {
        ctx.out << fmt::format("Unknown help topic [\"{}\"]\n", fmt::join(words, "\" \""));
        ctx.out << HelpText(root);
        return 0;
      }
      target = next;
    }
    ctx.out << HelpText(*target);
    return 0;
  };
  root.Add(std::move(help));

  auto completion = std::make_unique<Command>();
  completion->use = "completion [bash|zsh|fish]";
  completion->short_help = "Generate the autocompletion script for the specified shell";
  completion->argument_values.assign(kCompletionShells.begin(), kCompletionShells.end());
  completion->args_check = [](const Command&, const std::vector<std::string>& words) -> Status {
    if (words.size() != 1) return Fail(fmt::format("accepts 1 arg(s), received {}", words.size()));
    return {};
  };
  completion->run = [&root, &ctx](const std::vector<std::string>& words) {
    auto script = CompletionScript(root, words.front());
    if (!script) {
      ctx.err << "Error: " << script.error().Message() << "\n";
      return 1;
    }
    ctx.out << *script;
    return 0;
  };
  root.Add(std::move(completion));
}

// --help and --log-level are accepted on every command. Each node gets its own copy bound to
// the same values, so that words after a command are never taken for another command's name.
void AddPersistentFlags(Command& command, Tree& tree) {
  command.app->add_flag("-h,--help", tree.help, "help for " + command.Name());
  command.app->add_option("-l,--log-level", tree.log_level_values, std::string(kLogLevelUsage))
      ->type_name(Level::Type())
      ->default_str("error")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->expected(1)
      ->allow_extra_args(false);  // one value per flag: a word after it is no second level
  for (auto& child : command.children) AddPersistentFlags(*child, tree);
}

void BuildTree(Tree& tree, Context& ctx) {
  CLI::App& app = tree.app;
  // Settings made here are inherited by every sub-command created afterwards.
  app.set_help_flag();
  app.allow_extras();
  app.require_subcommand(0, 1);  // a later word naming a command is an argument, not a command
  app.add_flag("--version", tree.version, "version for quorvane");

  tree.root.use = "quorvane";
  tree.root.app = &app;
  BindCommands(tree.root, ctx);
  BindParserCommands(tree.root, ctx);
  AddPersistentFlags(tree.root, tree);
}

// The deepest command the words selected.
const Command& Selected(const Command& command) {
  for (const auto& child : command.children) {
    if (child->app->parsed()) return Selected(*child);
  }
  return command;
}

// What the parser left at each level: flags it does not know, and positional words.
struct LeftOver {
  std::vector<std::string> flags;
  std::vector<std::string> words;
};

LeftOver LeftOverAt(const Command& command) {
  LeftOver left;
  bool after_terminator = false;
  for (const std::string& word : command.app->remaining(false)) {
    if (!after_terminator && word == "--") {
      after_terminator = true;
    } else if (!after_terminator && word.size() > 1 && word[0] == '-') {
      left.flags.push_back(word);
    } else {
      left.words.push_back(word);
    }
  }
  return left;
}

// The command the leading words name, and the words it gets. The parser also matches a command
// name that comes after an unknown word; the search stops at that word instead, so the command
// above it gets the rest (`quorvane proj5 push` is not a push of "proj5").
struct Found {
  const Command* command;
  std::vector<std::string> flags;
  std::vector<std::string> words;
};

Found Find(const Command& selected) {
  std::vector<const Command*> chain;
  for (const Command* c = &selected; c != nullptr; c = c->parent) chain.insert(chain.begin(), c);
  Found found{chain.back(), {}, {}};
  bool stopped = false;
  for (const Command* c : chain) {
    LeftOver left = LeftOverAt(*c);
    found.flags.insert(found.flags.end(), left.flags.begin(), left.flags.end());
    if (stopped) {
      found.words.push_back(c->Name());
    } else if (!left.words.empty() && c != chain.back()) {
      found.command = c;
      stopped = true;
    }
    found.words.insert(found.words.end(), left.words.begin(), left.words.end());
  }
  return found;
}

int ReportError(Context& ctx, const std::string& text, const Command* hint_for = nullptr) {
  ctx.err << "Error: " << PlainText(text) << "\n";
  if (hint_for != nullptr) ctx.err << fmt::format("Run '{} --help' for usage.\n", hint_for->Path());
  return 1;
}

std::string FlagName(const std::string& word) { return word.substr(0, word.find('=')); }

}  // namespace

void VisitCommandTree(Context& ctx, const std::function<void(const Command& root)>& use) {
  Tree tree;
  BuildTree(tree, ctx);
  use(tree.root);
}

int Execute(const std::vector<std::string>& args, Context& ctx) {
  Tree tree;
  BuildTree(tree, ctx);

  std::vector<std::string> reversed(args.rbegin(),
                                    args.rend());  // the parser consumes from the back
  try {
    tree.app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    std::string what = e.what();
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) {
      return ReportError(ctx, "flag needs an argument: " + what);
    }
    return ReportError(ctx, what);
  }
  // As the parser finds commands: from the leading words, before flags and help are looked at.
  Found found = Find(Selected(tree.root));
  const Command& command = *found.command;
  std::vector<std::string>& words = found.words;
  if (&command == &tree.root && !words.empty()) {
    return ReportError(ctx, fmt::format("unknown command \"{}\" for \"quorvane\"", words.front()),
                       &tree.root);
  }
  for (const std::string& flag : found.flags) {
    if (flag.starts_with("--")) return ReportError(ctx, "unknown flag: " + FlagName(flag));
    return ReportError(ctx, fmt::format("unknown shorthand flag: '{}' in {}", flag[1], flag));
  }

  Level level;
  for (const std::string& value : tree.log_level_values) {
    if (auto set = level.Set(value); !set) {
      return ReportError(
          ctx, fmt::format("invalid argument \"{}\" for \"-l, --log-level\" flag: {}", value,
                           set.error().Message()));
    }
  }

  if (tree.version && &command == &tree.root) {
    ctx.out << "quorvane version " << kVersion << "\n";
    return 0;
  }
  if (tree.help || !command.run) {
    ctx.out << HelpText(command);
    return 0;
  }

  log::Configure(level.ToLoggerLevel(), ctx.err);

  if (command.args_check) {
    if (auto checked = command.args_check(command, words); !checked) {
      bool unknown_command = checked.error().Is(ErrUnknownCommand);
      return ReportError(ctx, checked.error().Message(), unknown_command ? &command : nullptr);
    }
  }
  // A command asked for data (--json) keeps standard output for it alone.
  const CLI::Option* json = command.app->get_option_no_throw("--json");
  std::ostream& hint = json != nullptr && json->count() > 0 ? ctx.err : ctx.out;
  if (auto gate = RunLoginGate(command, ctx, hint); !gate) {
    return ReportError(ctx, gate.error().Message());
  }
  return command.run(words);
}

}  // namespace qv::cli
