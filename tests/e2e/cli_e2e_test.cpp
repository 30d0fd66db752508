// Runs the built binary as a user would and checks its streams and exit status.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/process.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

using testing::ProcessResult;
using testing::RunProcess;

ProcessResult Quorvane(const std::vector<std::string>& args) { return RunProcess(QV_BINARY, args); }

TEST(CliEndToEndTest, HelpAndDispatch) {
  ProcessResult bare = Quorvane({});
  EXPECT_EQ(bare.status, 0);
  EXPECT_NE(bare.out.find("Available Commands:"), std::string::npos);
  EXPECT_EQ(bare.err, "");

  ProcessResult organization = Quorvane({"organization", "anything"});
  EXPECT_EQ(organization.status, 0);
  EXPECT_NE(organization.out.find("List all your organizations (login required)"),
            std::string::npos);

  ProcessResult initialize = Quorvane({"initialize", "--help"});
  EXPECT_EQ(initialize.status, 0);
  EXPECT_NE(initialize.out.find("Aliases:\n  init, initialize"), std::string::npos);
}

TEST(CliEndToEndTest, TreeErrorsGoToStandardErrorWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string err_starts_with;
  };
  const Case cases[] = {
      {{"init", "extra"}, "Error: unknown command \"extra\" for \"quorvane init\"\n"},
      {{"list", "-l", "verbose"},
       "Error: invalid argument \"verbose\" for \"-l, --log-level\" flag: "
       "must be one of \"debug\", \"info\", \"warning\" or \"error\"\n"},
      {{"dev"}, "Error: an app module and class must be specified\n"},
      {{"dev", "x:y", "z:w"}, "Error: too many arguments. only one app can be specified\n"},
      {{"dev", "a:b:c"}, "Error: invalid app location 'a:b:c', there must be exactly 1 ':'\n"},
  };
  for (const Case& c : cases) {
    ProcessResult r = Quorvane(c.args);
    EXPECT_EQ(r.status, 1) << c.err_starts_with;
    EXPECT_TRUE(r.err.starts_with(c.err_starts_with)) << r.err;
    EXPECT_EQ(r.err.find("Usage:"), std::string::npos) << "no usage text after an error";
    EXPECT_EQ(r.out, "");
  }
}

// The command is found from the leading words: a word that names no command stops the search,
// and is never handed to a command named after it.
TEST(CliEndToEndTest, WordsBeforeTheCommandNameAreNotItsArguments) {
  // A project folder whose app a misread `delete` or `push` would act on; the platform and the
  // identity provider are out of reach, so nothing could leave the machine even then.
  testing::TempDir dir;
  dir.Write(".tool_id.txt", "app-1");
  dir.Write("proj5/.tool_id.txt", "app-1");
  testing::ProcessOptions options{.working_directory = Utf8FromPath(dir.path()),
                                  .extra_env = testing::NoBrowserEnvironment()};
  options.extra_env.insert({{"QUORVANE_TOKEN", "x.y.z"},
                            {"QUORVANE_AUTH_URL", "http://127.0.0.1:9"},
                            {"QUORVANE_API_URL", "http://127.0.0.1:9/query"},
                            {"QUORVANE_WS_URL", "ws://127.0.0.1:9/query"},
                            {"QUORVANE_WEB_URL", "http://127.0.0.1:9"}});
  options.extra_env["BROWSER"] = "/bin/false";

  auto unknown = [](const std::string& word) {
    return "Error: unknown command \"" + word +
           "\" for \"quorvane\"\nRun 'quorvane --help' for usage.\n";
  };
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;                                     // exact
    std::string out_contains;                            // empty: nothing on standard output
    std::string out_lacks = "The organization feature";  // the long help of `organization create`
  };
  const Case cases[] = {
      {{"proj5", "push"}, 1, unknown("proj5"), ""},
      {{"bogus", "list"}, 1, unknown("bogus"), ""},
      {{"foo", "delete"}, 1, unknown("foo"), ""},
      {{"x", "report"}, 1, unknown("x"), ""},
      {{"-l", "debug", "x", "report"}, 1, unknown("x"), ""},
      {{"nosuch", "--help"}, 1, unknown("nosuch"), ""},
      {{"--help", "nosuch"}, 1, unknown("nosuch"), ""},
      {{"organization", "x", "list"}, 0, "", "quorvane organization [command]"},
      {{"organization", "x", "create", "--help"}, 0, "", "quorvane organization [command]"},
      {{"organization", "list", "--help"}, 0, "", "List all your organizations"},
  };
  for (const Case& c : cases) {
    std::string line = fmt::format("quorvane {}", fmt::join(c.args, " "));
    ProcessResult r = RunProcess(QV_BINARY, c.args, options);
    EXPECT_EQ(r.status, c.status) << line << "\n" << r.out << r.err;
    EXPECT_EQ(r.err, c.err) << line;
    if (c.out_contains.empty()) {
      EXPECT_EQ(r.out, "") << line;
    } else {
      EXPECT_NE(r.out.find(c.out_contains), std::string::npos) << line << "\n" << r.out;
      EXPECT_EQ(r.out.find(c.out_lacks), std::string::npos) << line << "\n" << r.out;
    }
  }
  EXPECT_TRUE(std::filesystem::exists(dir / ".tool_id.txt"));
}

TEST(CliEndToEndTest, LogLevelOfAnyCaseIsAccepted) {
  // Whatever the gate decides afterwards, the flag itself must not be the error.
  for (const char* value : {"DEBUG", "Info", "warning"}) {
    ProcessResult r = Quorvane({"list", "--log-level", value});
    EXPECT_EQ(r.err.find("invalid argument"), std::string::npos) << value << ": " << r.err;
  }
  ProcessResult refused = Quorvane({"list", "--log-level", "loud"});
  EXPECT_NE(refused.err.find("invalid argument \"loud\""), std::string::npos);
}

}  // namespace
}  // namespace qv
