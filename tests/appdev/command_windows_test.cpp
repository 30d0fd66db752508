// Batch files are never started: the command interpreter would read a project's arguments by its
// own rules, by which a quote and an ampersand run further commands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "appdev/command.h"
#include "common/utf16.h"
#include "support/temp_dir.h"

namespace qv::appdev {
namespace {

using ::testing::HasSubstr;

TEST(ProcessOnWindows, BatchFilesAreRefusedWhateverTheNameAndNothingRuns) {
  qv::testing::TempDir dir;
  const std::string bin = Utf8FromPath(dir / "bin");
  const std::string ran = Utf8FromPath(dir / "ran");
  const std::string injected = Utf8FromPath(dir / "injected");
  dir.Write("bin/python.bat", "@echo off\r\necho RAN>\"" + ran + "\"\r\n");
  dir.Write("bin/tool.cmd", "@echo off\r\necho RAN>\"" + ran + "\"\r\n");
  const std::vector<std::string> hostile{"a\"&echo INJECTED>" + injected + "&\"", "MyApp"};

  for (const std::string name : {std::string("python"), bin + "\\python", bin + "\\PYTHON.BAT",
                                 bin + "\\tool.cmd", bin + "\\tool.cmd. "}) {
    SCOPED_TRACE(name);
    ExecCommandExecutor executor;
    auto command = executor.Create(name, hostile);
    command->SetEnv("PATH", bin);
    std::string out;
    auto status = command->Output(out);
    ASSERT_FALSE(status);
    EXPECT_THAT(status.error().Message(), HasSubstr("batch files are not run"));
    EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
    EXPECT_FALSE(std::filesystem::exists(dir / "injected"));
  }
}

}  // namespace
}  // namespace qv::appdev
