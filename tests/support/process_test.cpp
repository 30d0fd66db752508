// RunProcess against the process tests' child program, the same cases on both systems.
#include "support/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>

#include "common/utf16.h"
#include "support/system.h"
#include "support/temp_dir.h"

namespace qv::testing {
namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(RunProcessTest, ArgumentsAndStandardInputArriveUnchanged) {
  // The quoting cases of the Windows command line: blanks, quotes, backslashes before a quote
  // and at the end, the empty argument; and text beyond ASCII.
  const std::vector<std::string> args = {"plain", "two words", "",     "say \"hi\"", "back\\slash",
                                         "end\\", "end \\\\",  "\\\"", "ü ñ 日本"};
  std::vector<std::string> command{"args"};
  command.insert(command.end(), args.begin(), args.end());
  ProcessResult r = RunProcess(QV_CHILD_PROGRAM, command);
  std::string expected;
  for (const auto& a : args) expected += "[" + a + "]";
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected);

  const std::string input(200 * 1024, 'x');  // more than a pipe holds
  ProcessResult read = RunProcess(QV_CHILD_PROGRAM, {"stdin", "err:done"}, {.stdin_text = input});
  EXPECT_EQ(read.status, 0);
  EXPECT_EQ(read.out, "stdin:" + std::to_string(input.size()) + "\n");
  EXPECT_EQ(read.err, "done\n");

  // Without text the child sees the end of its input at once.
  EXPECT_EQ(RunProcess(QV_CHILD_PROGRAM, {"stdin"}).out, "stdin:0\n");
}

TEST(RunProcessTest, EnvironmentEntriesAreAddedOrReplaced) {
  struct Case {
    std::string key;   // as the test spells it
    std::string name;  // how the child's entry for it is compared: lower case on Windows
  };
  std::vector<Case> cases = {{"QV_SUPPORT_PROBE", "QV_SUPPORT_PROBE"}, {"PATH", "PATH"}};
  // Windows compares names without letter case: a second PATH entry would leave the child
  // with either value.
  if (kWindows) cases.push_back({"path", "path"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    ProcessResult r = RunProcess(QV_CHILD_PROGRAM, {"env"}, {.extra_env = {{c.key, "the value"}}});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> values;
    for (const std::string& line : Lines(r.out)) {
      std::string key = line.substr(0, line.find('='));
      if (kWindows) std::transform(key.begin(), key.end(), key.begin(), ::tolower);
      std::string wanted = c.name;
      if (kWindows) std::transform(wanted.begin(), wanted.end(), wanted.begin(), ::tolower);
      if (key == wanted) values.push_back(line.substr(line.find('=') + 1));
    }
    EXPECT_EQ(values, std::vector<std::string>{"the value"}) << r.out;
  }
}

TEST(RunProcessTest, WorkingFolderAndExitStatus) {
  TempDir dir;
  const auto folder = dir.Mkdir("sub folder ü");
  ProcessResult r = RunProcess(QV_CHILD_PROGRAM, {"cwd", "err:oops", "exit:7"},
                               {.working_directory = Utf8FromPath(folder)});
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.err, "oops\n");
  ASSERT_TRUE(r.out.ends_with("\n"));
  EXPECT_TRUE(std::filesystem::equivalent(PathFromUtf8(r.out.substr(0, r.out.size() - 1)), folder))
      << r.out;
}

TEST(RunProcessTest, OutputIsReportedAsItArrivesWithTheProcessId) {
  // The child goes on only once the callback has seen its first line.
  TempDir dir;
  const auto go = dir / "go";
  std::vector<std::string> seen;
  std::vector<int> pids;
  ProcessOptions options;
  options.on_output = [&](int pid, const std::string& out) {
    seen.push_back(out);
    pids.push_back(pid);
    if (out == "one\n") dir.Write("go", "1");
  };
  ProcessResult r =
      RunProcess(QV_CHILD_PROGRAM, {"out:one", "await:" + Utf8FromPath(go), "out:two"}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "one\ntwo\n");
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front(), "one\n");
  EXPECT_EQ(seen.back(), r.out);
  EXPECT_GT(pids.front(), 0);
  EXPECT_EQ(std::count(pids.begin(), pids.end(), pids.front()), static_cast<long>(pids.size()));
}

TEST(RunProcessTest, TimeOutKillsTheChildAndWhatItStarted) {
  struct Case {
    std::string name;
    std::vector<std::string> steps;
    std::string out;
  };
  const Case cases[] = {
      // The grandchild shares the output pipes: while it lived, they would stay open.
      {"a grandchild holds the pipes",
       {"spawn:sleep:600000", "out:waiting", "sleep:600000"},
       "waiting\n"},
      // Both pipes end at once: only the wait for the child is left to bound.
      {"the child closes its streams",
       {"out:waiting", "close-out", "close-err", "sleep:600000"},
       "waiting\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    ProcessResult r = RunProcess(QV_CHILD_PROGRAM, c.steps, {.timeout = std::chrono::seconds(1)});
    EXPECT_EQ(r.status, 137);
    EXPECT_EQ(r.out, c.out);
    // Not a measure of speed: a child or grandchild left alive would hold this for ten minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(5));
  }
}

}  // namespace
}  // namespace qv::testing
