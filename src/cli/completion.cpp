#include "cli/completion.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

namespace qv::cli {
namespace {

std::vector<std::string> FlagWords(const Command& command) {
  std::vector<std::string> words;
  for (const CLI::Option* option : command.app->get_options()) {
    for (const auto& s : option->get_snames()) words.push_back("-" + s);
    for (const auto& l : option->get_lnames()) words.push_back("--" + l);
  }
  return words;
}

void BashCases(const Command& command, std::string& transitions, std::string& words) {
  std::vector<std::string> offered;
  for (const auto& child : command.children) {
    offered.push_back(child->Name());
    std::vector<std::string> patterns;
    for (const std::string& name : [&] {
           std::vector<std::string> all{child->Name()};
           all.insert(all.end(), child->aliases.begin(), child->aliases.end());
           return all;
         }()) {
      patterns.push_back(fmt::format("\"{}:{}\"", command.Path(), name));
    }
    transitions += fmt::format("      {}) path=\"{}\" ;;\n", fmt::join(patterns, "|"), child->Path());
    BashCases(*child, transitions, words);
  }
  auto flags = FlagWords(command);
  offered.insert(offered.end(), flags.begin(), flags.end());
  words += fmt::format("    \"{}\") opts=\"{}\" ;;\n", command.Path(), fmt::join(offered, " "));
}

std::string Bash(const Command& root) {
  std::string transitions, words;
  BashCases(root, transitions, words);
  return fmt::format(R"(# bash completion for {0}
_{0}_complete() {{
  local cur="${{COMP_WORDS[COMP_CWORD]}}" path="{0}" opts="" i
  for ((i = 1; i < COMP_CWORD; i++)); do
    case "${{COMP_WORDS[i]}}" in -*) continue ;; esac
    case "$path:${{COMP_WORDS[i]}}" in
{1}    esac
  done
  case "$path" in
{2}  esac
  COMPREPLY=($(compgen -W "$opts" -- "$cur"))
}}
complete -o default -F _{0}_complete {0}
)",
                     root.Name(), transitions, words);
}

std::string FishQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

void FishLines(const Command& command, std::string& out) {
  std::string condition;
  if (command.parent == nullptr) {
    condition = "__fish_use_subcommand";
  } else {
    condition = "__fish_seen_subcommand_from " + command.Name();
  }
  for (const auto& child : command.children) {
    out += fmt::format("complete -c {} -f -n {} -a {} -d {}\n", "quorvane", FishQuote(condition),
                       child->Name(), FishQuote(child->short_help));
  }
  for (const CLI::Option* option : command.app->get_options()) {
    std::string line = fmt::format("complete -c quorvane -n {}", FishQuote(condition));
    for (const auto& s : option->get_snames()) line += " -s " + s;
    for (const auto& l : option->get_lnames()) line += " -l " + l;
    if (option->get_type_size() != 0) line += " -r";
    out += line + " -d " + FishQuote(option->get_description()) + "\n";
  }
  for (const auto& child : command.children) FishLines(*child, out);
}

}  // namespace

Result<std::string> CompletionScript(const Command& root, std::string_view shell) {
  if (shell == "bash") return Bash(root);
  if (shell == "zsh") {
    return "#compdef " + root.Name() + "\nautoload -U +X bashcompinit && bashcompinit\n" +
           Bash(root);
  }
  if (shell == "fish") {
    std::string out = "# fish completion for " + root.Name() + "\n";
    out += "complete -c quorvane -s h -l help -d 'help for quorvane'\n";
    FishLines(root, out);
    return out;
  }
  return Fail(fmt::format("unsupported shell \"{}\": choose bash, zsh or fish", shell));
}

}  // namespace qv::cli
