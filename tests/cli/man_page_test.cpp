/*
 * Checks the manual pages generated from the command tree. ProgramPages renders the real program's
 * tree, and Find picks one page by file name so that tests can compare pieces of its roff text.
 * The last test builds a small tree by hand, with help text that roff would otherwise read as
 * instructions.
 */
#include "cli/man_page.h"

#include <set>
#include <sstream>

#include <CLI/CLI.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/root.h"

namespace qv::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::vector<ManPage> ProgramPages() {
  std::istringstream in;
  std::ostringstream out, err;
  Context ctx{in, out, err};
  std::vector<ManPage> pages;
  VisitCommandTree(ctx, [&](const Command& root) { pages = ManPages(root, "the client", "9.8.7"); });
  return pages;
}

// The result refers into the caller's vector, so that vector must be a named variable that
// outlives it; a temporary would leave the reference dangling. An unknown name throws, which ends
// the test as failed.
const ManPage& Find(const std::vector<ManPage>& pages, const std::string& name) {
  for (const ManPage& page : pages) {
    if (page.file_name == name) return page;
  }
  throw std::runtime_error("no page " + name);
}

TEST(ManPages, OnePagePerCommandOfTheTree) {
  std::set<std::string> names;
  // File names are the words of the command path joined by hyphens, plus the section: "quorvane
  // organization create" becomes quorvane-organization-create.1. A set makes the order of the
  // pages irrelevant.
  for (const ManPage& page : ProgramPages()) names.insert(page.file_name);
  EXPECT_EQ(names, (std::set<std::string>{
                       "quorvane.1", "quorvane-completion.1", "quorvane-delete.1",
                       "quorvane-dev.1", "quorvane-help.1", "quorvane-init.1", "quorvane-list.1",
                       "quorvane-log.1", "quorvane-login.1", "quorvane-logout.1",
                       "quorvane-organization.1", "quorvane-organization-create.1",
                       "quorvane-organization-list.1", "quorvane-publish.1", "quorvane-push.1",
                       "quorvane-report.1", "quorvane-unpublish.1"}));
}

TEST(ManPages, SectionsComeFromTheTree) {
  auto pages = ProgramPages();
  // The date field of .TH is empty, and hyphens in names are written as \- in the body. The
  // organization entry has no description, so the next .TP follows it directly.
  const std::string& root = Find(pages, "quorvane.1").text;
  EXPECT_THAT(root, StartsWith(".TH \"QUORVANE\" \"1\" \"\" \"quorvane 9.8.7\" \"User Commands\"\n"
                               ".SH NAME\nquorvane \\- the client\n"));
  EXPECT_THAT(root, HasSubstr(".TP\n.BR quorvane\\-organization (1)\n.TP\n"
                              ".BR quorvane\\-publish (1)\nPublishes an app to the public app gallery\n"));

  const std::string& init = Find(pages, "quorvane-init.1").text;
  EXPECT_THAT(init, HasSubstr(".SH SYNOPSIS\n.B quorvane init [flags]\n"));
  EXPECT_THAT(init, HasSubstr(".SH DESCRIPTION\nHelps the user bootstrap a python project as a "
                              "quorvane project.\n.PP\nAlso run as: initialize.\n"));
  EXPECT_THAT(init, HasSubstr(".TP\n.B \\-t, \\-\\-app\\-library string\n"));
  // The log level flag belongs to a parent command, so it stands apart from init's own options,
  // with its type name after it.
  EXPECT_THAT(init, HasSubstr(".SH OPTIONS INHERITED FROM PARENT COMMANDS\n.TP\n"
                              ".B \\-l, \\-\\-log\\-level Log level\n"));
  EXPECT_THAT(init, HasSubstr(".SH SEE ALSO\n.BR quorvane (1)\n"));

  // A long description keeps its line breaks.
  const std::string& push = Find(pages, "quorvane-push.1").text;
  EXPECT_THAT(push, HasSubstr("Zip\\-compresses the tool project and pushes it to the quorvane "
                              "server, which\n.br\nbuilds a docker image"));
  // A command with subcommands shows [command] in its synopsis. Its references start with the
  // parent, then the children, with a comma after each but the last.
  const std::string& organization = Find(pages, "quorvane-organization.1").text;
  EXPECT_THAT(organization, HasSubstr(".B quorvane organization [command]\n"));
  EXPECT_THAT(organization, HasSubstr(".SH SEE ALSO\n.BR quorvane (1),\n"
                                      ".BR quorvane\\-organization\\-create (1),\n"
                                      ".BR quorvane\\-organization\\-list (1)\n"));
}

TEST(ManPages, TextNeverTurnsIntoRequests) {
  CLI::App app{"", "tool"};
  Command root;
  root.use = "tool";
  root.app = &app;
  auto child = std::make_unique<Command>();
  child->use = "x";
  child->short_help = "short";
  // In roff a line that starts with a dot or an apostrophe is a request, and a backslash starts an
  // escape. The page therefore needs \& before the first two lines and \e for the backslash.
  child->long_help = ".so /etc/passwd\n'quoted\nback\\slash";
  child->run = [](const std::vector<std::string>&) { return 0; };
  root.Add(std::move(child));
  auto pages = ManPages(root, "tool", "1");
  EXPECT_THAT(Find(pages, "tool-x.1").text,
              HasSubstr(".SH DESCRIPTION\n\\&.so /etc/passwd\n.br\n\\&'quoted\n.br\nback\\eslash\n"));
}

}  // namespace
}  // namespace qv::cli
