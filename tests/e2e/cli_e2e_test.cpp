// Runs the built binary as a user would and checks its streams and exit status.
#include <gtest/gtest.h>

#include "support/process.h"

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
      {{"list", "-l", "verbose"}, "Error: invalid argument \"verbose\" for \"-l, --log-level\" flag: "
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
