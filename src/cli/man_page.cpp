/*
 * Renders a command tree as roff manual pages. Collect walks the tree depth first and has Page
 * build one text per command, taking the flag lists from the help code. Names and descriptions
 * pass through Escape, directly or by way of Lines, before they reach the output; file names use
 * the unescaped page name.
 */
#include "cli/man_page.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "cli/help.h"

namespace qv::cli {
namespace {

// Text as roff reads it literally: backslashes escaped, hyphens as minus signs (so that flags
// can be searched and copied), and no line taken for a request.
std::string Escape(std::string_view text) {
  std::string out;
  bool line_start = true;
  for (char c : text) {
    // A dot or apostrophe opening a line would start a roff request; the zero-width \& in front
    // prevents that, so ".env" becomes "\&.env".
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
    line_start = c == '\n';
  }
  return out;
}

// Each line of a description on its own output line.
std::string Lines(std::string_view text) {
  std::string out;
  if (text.empty()) return out;
  std::size_t start = 0;
  // The test is <= so that a final line feed still yields its empty last line: "a\n" has size 2,
  // and start 2 gives one more round.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (!out.empty()) out += ".br\n";
    out += Escape(line) + "\n";
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::string PageName(const Command& command) {
  std::string name = command.Path();
  std::ranges::replace(name, ' ', '-');
  return name;
}

std::string Flags(std::string_view title, const std::vector<FlagHelp>& flags) {
  // Without flags the heading is left out too, so no empty section appears.
  if (flags.empty()) return "";
  std::string out = fmt::format(".SH {}\n", title);
  for (const FlagHelp& flag : flags) {
    out += fmt::format(".TP\n.B {}\n{}", Escape(flag.names), Lines(flag.description));
  }
  return out;
}

std::vector<const Command*> SortedChildren(const Command& command) {
  std::vector<const Command*> children;
  for (const auto& child : command.children) children.push_back(child.get());
  // Sorts borrowed pointers, which leaves the tree's own order alone.
  std::ranges::sort(children, {}, [](const Command* c) { return c->Name(); });
  return children;
}

std::string Page(const Command& command, std::string_view summary, std::string_view version) {
  std::string name = PageName(command);
  std::string upper = name;
  // Taking unsigned char matters: std::toupper is undefined for negative char values.
  std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return std::toupper(c); });
  std::string about = command.parent == nullptr ? std::string(summary) : command.short_help;
  if (about.empty()) {  // a group without a description of its own: name what it holds
    std::vector<std::string> names;
    for (const Command* child : SortedChildren(command)) names.push_back(child->Name());
    about = fmt::format("commands {}", fmt::join(names, ", "));
  }
  // The third field, the date, stays empty, so the same tree, summary and version give the same
  // text.
  std::string out = fmt::format(".TH \"{}\" \"1\" \"\" \"{}\" \"User Commands\"\n", Escape(upper),
                                Escape(fmt::format("quorvane {}", version)));
  out += fmt::format(".SH NAME\n{} \\- {}\n", Escape(name), Escape(about));

  out += ".SH SYNOPSIS\n";
  // A command's use text starts at its own name, so the parent's path goes in front.
  std::string prefix = command.parent == nullptr ? "" : command.parent->Path() + " ";
  if (command.run) {
    std::string use = prefix + command.use;
    // A use text that already places "[flags]" keeps it there; "push FILE" becomes "push FILE
    // [flags]".
    if (use.find("[flags]") == std::string::npos) use += " [flags]";
    out += fmt::format(".B {}\n.br\n", Escape(use));
  }
  if (!command.children.empty()) out += fmt::format(".B {} [command]\n", Escape(command.Path()));

  // Falls back to the NAME line's text, so the section has content even without long help.
  std::string description = command.long_help.empty() ? about : command.long_help;
  out += ".SH DESCRIPTION\n" + Lines(description);
  if (!command.aliases.empty()) {
    out += fmt::format(".PP\nAlso run as: {}.\n",
                       Escape(fmt::format("{}", fmt::join(command.aliases, ", "))));
  }
  if (!command.children.empty()) {
    out += ".SH COMMANDS\n";
    for (const Command* child : SortedChildren(command)) {
      // .BR alternates bold and roman between its arguments, so the name must be one word;
      // PageName ensures that by replacing the spaces.
      out += fmt::format(".TP\n.BR {} (1)\n{}", Escape(PageName(*child)), Lines(child->short_help));
    }
  }
  out += Flags("OPTIONS", OwnFlags(command));
  out += Flags("OPTIONS INHERITED FROM PARENT COMMANDS", InheritedFlags(command));

  std::vector<std::string> related;
  if (command.parent != nullptr) related.push_back(PageName(*command.parent));
  for (const Command* child : SortedChildren(command)) related.push_back(PageName(*child));
  if (!related.empty()) {
    out += ".SH SEE ALSO\n";
    for (std::size_t i = 0; i < related.size(); ++i) {
      out += fmt::format(".BR {} (1){}\n", Escape(related[i]), i + 1 < related.size() ? "," : "");
    }
  }
  return out;
}

void Collect(const Command& command, std::string_view summary, std::string_view version,
             std::vector<ManPage>& pages) {
  // The parent's page precedes its children's, and siblings follow by name.
  pages.push_back({PageName(command) + ".1", Page(command, summary, version)});
  for (const Command* child : SortedChildren(command)) Collect(*child, summary, version, pages);
}

}  // namespace

std::vector<ManPage> ManPages(const Command& root, std::string_view summary,
                              std::string_view version) {
  std::vector<ManPage> pages;
  Collect(root, summary, version, pages);
  return pages;
}

}  // namespace qv::cli
