/*
 * Generates shell completion scripts for bash, zsh and fish from the tree of commands.
 * CompletionScript picks the generator, and each generator walks the tree through All and reads
 * names, flags and values from the commands and their CLI11 options. The bash and zsh scripts
 * carry a `cmdpath` variable that moves down the tree word by word through the lines from
 * Transitions, then offer what belongs to that path. The fish script has no such variable; each of
 * its lines has a condition on the subcommands already typed.
 */
#include "cli/completion.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <set>

namespace qv::cli {
namespace {

// The values a flag's argument can take, offered after the flag; flags not listed take a file
// name or free text.
const std::vector<std::pair<std::string, std::string>> kFlagValues = {
    {"log-level", "debug info warning error"},
};

// The main name comes first, then the aliases, so that an alias leads to the same command wherever
// typed words are matched.
std::vector<std::string> Names(const Command& command) {
  std::vector<std::string> names{command.Name()};
  names.insert(names.end(), command.aliases.begin(), command.aliases.end());
  return names;
}

std::vector<std::string> FlagWords(const Command& command) {
  std::vector<std::string> words;
  for (const CLI::Option* option : command.app->get_options()) {
    // CLI11 keeps the names without dashes, so they are put back here.
    for (const auto& s : option->get_snames()) words.push_back("-" + s);
    for (const auto& l : option->get_lnames()) words.push_back("--" + l);
  }
  return words;
}

std::string ValuesOf(const CLI::Option& option) {
  for (const auto& [name, values] : kFlagValues) {
    // Matched by long name without dashes, the form used in `kFlagValues`. An empty result tells
    // the callers to fall back to file names or free text.
    if (option.check_lname(name)) return values;
  }
  return "";
}

// The command and everything below it, parents before children.
std::vector<const Command*> All(const Command& root) {
  std::vector<const Command*> all{&root};
  // The list grows while it is walked, so the size is read anew each time and an index is used,
  // which survives reallocation. A root with children push and app, where app has a child list,
  // gives root, push, app, list. The pointers are valid as long as the tree is.
  for (std::size_t i = 0; i < all.size(); ++i) {
    for (const auto& child : all[i]->children) all.push_back(child.get());
  }
  return all;
}

// Every flag of the tree that takes an argument, as a shell case pattern ("-l|--log-level"),
// with the values it offers.
std::vector<std::pair<std::string, std::string>> ValueFlags(const Command& root) {
  // The set merges a flag that several commands share into one case line and gives the lines a
  // fixed, sorted order.
  std::set<std::pair<std::string, std::string>> flags;
  for (const Command* command : All(root)) {
    for (const CLI::Option* option : command->app->get_options()) {
      // A type size of 0 marks an option that takes no value; the word after it is completed as
      // usual.
      if (option->get_type_size() == 0) continue;
      std::vector<std::string> names;
      for (const auto& s : option->get_snames()) names.push_back("-" + s);
      for (const auto& l : option->get_lnames()) names.push_back("--" + l);
      flags.insert({fmt::format("{}", fmt::join(names, "|")), ValuesOf(*option)});
    }
  }
  return {flags.begin(), flags.end()};
}

// `case` lines that move from a command's path to a child's when the child's name is typed.
std::string Transitions(const Command& root, std::string_view indent) {
  std::string out;
  for (const Command* command : All(root)) {
    for (const auto& child : command->children) {
      std::vector<std::string> patterns;
      for (const std::string& name : Names(*child)) {
        // One pattern for each name of the child. A child list with alias ls under path P gives
        // "P:list"|"P:ls", and both set the child's own path, so later lines need not know about
        // aliases.
        patterns.push_back(fmt::format("\"{}:{}\"", command->Path(), name));
      }
      out +=
          fmt::format("{}{}) cmdpath=\"{}\" ;;\n", indent, fmt::join(patterns, "|"), child->Path());
    }
  }
  return out;
}

// Builds three blocks of case lines for the template: values after a flag, moves between commands,
// and the words offered at each path. Doubled braces in the template come out as single ones. The
// script starts from the root's name, so the root's Path() must equal its Name().
std::string Bash(const Command& root) {
  std::string values, words;
  for (const auto& [flag, offered] : ValueFlags(root)) {
    // With no values to offer, compgen yields nothing and the `-o default` of the registration
    // falls back to file names.
    values += fmt::format("    {}) COMPREPLY=($(compgen -W \"{}\" -- \"$cur\")); return ;;\n", flag,
                          offered);
  }
  for (const Command* command : All(root)) {
    std::vector<std::string> offered = command->argument_values;
    // Only main names are offered, although Transitions also accepts aliases.
    for (const auto& child : command->children) offered.push_back(child->Name());
    auto flags = FlagWords(*command);
    offered.insert(offered.end(), flags.begin(), flags.end());
    words += fmt::format("    \"{}\") opts=\"{}\" ;;\n", command->Path(), fmt::join(offered, " "));
  }
  return fmt::format(R"(# bash completion for {0}
_{0}_complete() {{
  local cur="${{COMP_WORDS[COMP_CWORD]}}" prev="${{COMP_WORDS[COMP_CWORD-1]}}" cmdpath="{0}" opts="" i
  # After a flag that takes a value: its values, or the shell's own (file names).
  case "$prev" in
{1}  esac
  for ((i = 1; i < COMP_CWORD; i++)); do
    case "${{COMP_WORDS[i]}}" in -*) continue ;; esac
    case "$cmdpath:${{COMP_WORDS[i]}}" in
{2}    esac
  done
  case "$cmdpath" in
{3}  esac
  COMPREPLY=($(compgen -W "$opts" -- "$cur"))
}}
complete -o default -F _{0}_complete {0}
)",
                     root.Name(), values, Transitions(root, "      "), words);
}

// Nothing can be escaped inside single quotes in zsh, so a quote closes the string, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'.
std::string SingleQuoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string Zsh(const Command& root) {
  std::string values, lists;
  for (const auto& [flag, offered] : ValueFlags(root)) {
    // Flags without a fixed set of values complete file names.
    std::string action = offered.empty() ? "_files" : "compadd -- " + offered;
    values += fmt::format("    {}) {}; return ;;\n", flag, action);
  }
  for (const Command* command : All(root)) {
    std::vector<std::string> commands, flags, arguments;
    for (const auto& child : command->children) {
      // `_describe` splits each entry at the colon into the word and its description. The whole
      // entry is quoted, since help texts contain spaces.
      commands.push_back(SingleQuoted(child->Name() + ":" + child->short_help));
    }
    for (const std::string& value : command->argument_values) {
      arguments.push_back(SingleQuoted(value));
    }
    for (const CLI::Option* option : command->app->get_options()) {
      for (const auto& s : option->get_snames()) {
        flags.push_back(SingleQuoted("-" + s + ":" + option->get_description()));
      }
      for (const auto& l : option->get_lnames()) {
        flags.push_back(SingleQuoted("--" + l + ":" + option->get_description()));
      }
    }
    lists += fmt::format(
        "    \"{}\")\n      commands=({})\n      flags=({})\n      arguments=({})\n      ;;\n",
        command->Path(), fmt::join(commands, " "), fmt::join(flags, " "),
        fmt::join(arguments, " "));
  }
  // Loaded from fpath, this file is the body of _quorvane: it defines the function and runs it.
  // Sourced (`source <(quorvane completion zsh)`), it only registers the function.
  return fmt::format(R"(#compdef {0}
# zsh completion for {0}
_{0}() {{
  local i cmdpath="{0}"
  local -a commands flags arguments
  case "${{words[CURRENT-1]}}" in
{1}  esac
  for ((i = 2; i < CURRENT; i++)); do
    case "${{words[i]}}" in -*) continue ;; esac
    case "$cmdpath:${{words[i]}}" in
{2}    esac
  done
  case "$cmdpath" in
{3}  esac
  if [[ "$PREFIX" == -* ]]; then
    _describe -t flags 'flag' flags
  elif (( ${{#commands}} )); then
    _describe -t commands 'command' commands
  elif (( ${{#arguments}} )); then
    compadd -- "${{arguments[@]}}"
  else
    _files
  fi
}}

if [[ "${{funcstack[1]}}" == "_{0}" ]]; then
  _{0} "$@"
else
  compdef _{0} {0}
fi
)",
                     root.Name(), values, Transitions(root, "      "), lists);
}

// Fish does allow escapes inside single quotes, for the quote and the backslash, so it's becomes
// 'it\'s'. This is why SingleQuoted is not used here.
std::string FishQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// True while the words typed so far lead to exactly `command` (and no child of it yet).
std::string FishCondition(const Command& command) {
  // The root has no name to look for among the typed words; its entries apply while no subcommand
  // has been given.
  if (command.parent == nullptr) return "__fish_use_subcommand";
  std::vector<std::string> children;
  for (const auto& child : command.children) {
    for (const std::string& name : Names(*child)) children.push_back(name);
  }
  std::string condition =
      "__fish_seen_subcommand_from " + fmt::format("{}", fmt::join(Names(command), " "));
  // A command below the first level also requires its parent's name, which tells apart commands of
  // the same name under different parents. For list under app, with a child all, the result is
  // "__fish_seen_subcommand_from app; and __fish_seen_subcommand_from list; and not
  // __fish_seen_subcommand_from all".
  if (command.parent->parent != nullptr) {
    condition = "__fish_seen_subcommand_from " +
                fmt::format("{}", fmt::join(Names(*command.parent), " ")) + "; and " + condition;
  }
  if (!children.empty()) {
    condition +=
        "; and not __fish_seen_subcommand_from " + fmt::format("{}", fmt::join(children, " "));
  }
  return condition;
}

std::string Fish(const Command& root) {
  std::string out = "# fish completion for " + root.Name() + "\n";
  for (const Command* command : All(root)) {
    // Quoted as one word, because fish receives the condition as a single argument and evaluates
    // it later.
    std::string condition = FishQuote(FishCondition(*command));
    if (!command->argument_values.empty()) {
      out += fmt::format("complete -c {} -f -n {} -a {}\n", root.Name(), condition,
                         FishQuote(fmt::format("{}", fmt::join(command->argument_values, " "))));
    }
    for (const auto& child : command->children) {
      out += fmt::format("complete -c {} -f -n {} -a {} -d {}\n", root.Name(), condition,
                         child->Name(), FishQuote(child->short_help));
    }
    for (const CLI::Option* option : command->app->get_options()) {
      std::string line = fmt::format("complete -c {} -n {}", root.Name(), condition);
      for (const auto& s : option->get_snames()) line += " -s " + s;
      for (const auto& l : option->get_lnames()) line += " -l " + l;
      if (option->get_type_size() != 0) {
        std::string values = ValuesOf(*option);
        // `-r` demands a value and still allows file names; `-x` demands one and offers only the
        // listed values.
        line += values.empty() ? " -r" : " -x -a " + FishQuote(values);
      }
      out += line + " -d " + FishQuote(option->get_description()) + "\n";
    }
  }
  return out;
}

}  // namespace

// The shell name must match exactly, in lower case; any other text gives an error that names the
// choices.
Result<std::string> CompletionScript(const Command& root, std::string_view shell) {
  if (shell == "bash") return Bash(root);
  if (shell == "zsh") return Zsh(root);
  if (shell == "fish") return Fish(root);
  return Fail(fmt::format("unsupported shell \"{}\": choose bash, zsh or fish", shell));
}

}  // namespace qv::cli
