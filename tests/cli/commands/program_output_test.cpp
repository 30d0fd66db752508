// Running a helper program for its output, over the tests' child program on both systems.
#include "cli/commands/program_output.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qv::cli {
namespace {

using ::testing::HasSubstr;

TEST(CaptureOutput, OutputOrWhyNotWithinTheBounds) {
  struct Case {
    std::vector<std::string> steps;
    std::string result;  // the output, or a part of the error's text
  };
  const Case cases[] = {
      {{"out:Python 3.11.4"}, "Python 3.11.4\n"},
      {{"out:Python 3.11.4", "exit:3"}, "ended with status"},
      {{"flood"}, "wrote more than"},
      // The output's end is not the process's: one that keeps running is ended at the bound.
      {{"out:Python 3.11.4", "close-out", "sleep:60000"}, "gave no answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps.back());
    std::vector<std::string> args{"child"};
    args.insert(args.end(), c.steps.begin(), c.steps.end());
    auto output = CaptureOutput(QV_CHILD_PROGRAM, args);
    if (output) {
      EXPECT_EQ(*output, c.result);
    } else {
      EXPECT_THAT(output.error().Message(), HasSubstr(c.result));
    }
  }
}

}  // namespace
}  // namespace qv::cli
