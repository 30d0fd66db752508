// The process facility's behaviour that both systems share, driven through a child program of
// the tests' own (child_program.cpp) so that the same cases run on Linux and under Wine.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "appdev/command.h"
#include "common/utf16.h"
#include "support/temp_dir.h"

namespace qv::appdev {
namespace {

using ::testing::HasSubstr;

const std::string kChild = QV_CHILD_PROGRAM;

std::string ReadAll(ByteStream& stream) {
  std::string text;
  char buffer[4096];
  while (auto n = stream.Read(buffer, sizeof buffer, {})) {
    if (*n == 0) break;
    text.append(buffer, *n);
  }
  return text;
}

std::shared_ptr<Command> Child(std::vector<std::string> args) {
  ExecCommandExecutor executor;
  return executor.Create(kChild, args);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// A file in a temporary folder of the test's own.
struct ScratchFile {
  std::uintmax_t Size() const {
    std::error_code error;
    auto size = std::filesystem::file_size(path, error);
    return error ? 0 : size;
  }
  std::string Utf8() const { return Utf8FromPath(path); }
  qv::testing::TempDir dir;
  std::filesystem::path path = dir / "ticks";
};

// Waits until `file` has stopped growing: what writes it has ended. False when it still grows
// after many tries.
bool StopsGrowing(const ScratchFile& file) {
  for (int i = 0; i < 100; ++i) {
    auto before = file.Size();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (file.Size() == before) return true;
  }
  return false;
}

TEST(Process, PassesEveryArgumentUnchanged) {
  // What a quoting of the command line gets wrong: blanks, quotes, backslashes before a quote or
  // at the end, empty arguments, text beyond ASCII.
  const std::vector<std::string> args = {
      "a b",         "",      "c\"d",      "trailing\\", "two\\\\",
      "\\\"",        "\"",    "tab\there", "line\nfeed", "ünï ☃ 𝄞",
      "*",           "$HOME", "%PATH%",    "a\\\\\"b",   "\\\\srv\\x\\",
      "end quote\"", "  ",    "-m",        "x\\y z\\",
  };
  std::vector<std::string> command{"args"};
  command.insert(command.end(), args.begin(), args.end());
  std::string out;
  auto status = Child(command)->Output(out);
  ASSERT_TRUE(status) << status.error().Message() << out;
  std::string expected;
  for (const auto& a : args) expected += "[" + a + "]";
  EXPECT_EQ(out, expected);
}

TEST(Process, OutputCombinesBothStreamsInOrderAndReportsTheStatus) {
  struct Case {
    std::vector<std::string> steps;
    std::string output;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {{"out:one", "err:two", "out:three", "err:four"}, "one\ntwo\nthree\nfour\n", ""},
      {{"out:partial", "err:oops", "exit:3"}, "partial\noops\n", "exit status 3"},
      {{"stdin"}, "stdin:0\n", ""},  // standard input is the null device
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steps.front());
    std::string out;
    auto status = Child(c.steps)->Output(out);
    if (c.error.empty()) {
      EXPECT_TRUE(status) << status.error().Message();
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().Message(), c.error);
    }
    EXPECT_EQ(out, c.output);
  }
}

// The entries a child printed with "env", less those Wine's loader gives every process
// (WINELOADER, WINEDATADIR and the like), which Windows has none of.
std::vector<std::string> ChildEnvironment(const std::string& printed) {
  std::vector<std::string> lines = Lines(printed);
  std::erase_if(lines, [](const std::string& l) { return l.starts_with("WINE"); });
  return lines;
}

TEST(Process, EnvironmentIsInheritedUntilSetThenExactlyTheSetEntries) {
  std::string inherited;
  ASSERT_TRUE(Child({"env"})->Output(inherited));
  std::vector<std::string> ours = InheritedEnvironment();
  std::erase_if(ours, [](const std::string& l) { return l.starts_with("WINE"); });
  std::vector<std::string> theirs = ChildEnvironment(inherited);
  // Windows hands a child its inherited entries sorted.
  std::ranges::sort(ours);
  std::ranges::sort(theirs);
  EXPECT_EQ(theirs, ours);

  auto cmd = Child({"env"});
  cmd->SetEnv("PYTHONUNBUFFERED", "1");
  cmd->SetEnv("PATH", "one;two:ünï");
  std::string out;
  ASSERT_TRUE(cmd->Output(out));
  std::vector<std::string> lines = ChildEnvironment(out);
  // The entries Windows needs to start a process at all: SystemRoot, which the spawn takes from
  // the program's own, and SystemDrive, which the system adds.
  std::erase_if(lines, [](const std::string& l) {
    return l.starts_with("SystemRoot=") || l.starts_with("SystemDrive=");
  });
  EXPECT_EQ(lines, (std::vector<std::string>{"PYTHONUNBUFFERED=1", "PATH=one;two:ünï"}));
}

TEST(Process, WorkingFolderIsInherited) {
  std::string out;
  ASSERT_TRUE(Child({"cwd"})->Output(out));
  EXPECT_EQ(out, Utf8FromPath(std::filesystem::current_path()) + "\n");
}

TEST(Process, ProgramIsFoundThroughThePathItIsGiven) {
  const auto file = PathFromUtf8(kChild);
  // Without its extension: Windows tries PATHEXT's, the default ones here.
  const std::string bare = Utf8FromPath(file.stem());
  ExecCommandExecutor executor;
  auto found = executor.Create(bare, {"out:found"});
  found->SetEnv("PATH", Utf8FromPath(file.parent_path()));
  std::string out;
  auto status = found->Output(out);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(out, "found\n");

  auto missing = executor.Create(bare, {});
  missing->SetEnv("PATH", Utf8FromPath(file.parent_path() / "nonexistent"));
  auto failed = missing->Output(out);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), HasSubstr(bare));

  auto app = executor.Create(Utf8FromPath(file.parent_path() / "nonexistent" / "python"), {});
  EXPECT_FALSE(app->Start());
  EXPECT_FALSE(app->Kill()) << "never started";
  EXPECT_EQ(app->Wait({}), std::nullopt) << "never started";
}

TEST(Process, SeparatePipesForAStartedProcess) {
  auto cmd = Child({"out:out1", "err:err1", "out:out2", "exit:5"});
  auto out = cmd->StdoutPipe();
  auto err = cmd->StderrPipe();
  ASSERT_TRUE(out);
  ASSERT_TRUE(err);
  EXPECT_FALSE(cmd->StdoutPipe()) << "one pipe per stream";
  ASSERT_TRUE(cmd->Start());
  EXPECT_FALSE(cmd->StderrPipe()) << "pipes belong before Start";
  EXPECT_EQ(ReadAll(**out), "out1\nout2\n");
  EXPECT_EQ(ReadAll(**err), "err1\n");
  EXPECT_EQ(cmd->Wait({}), "exit status 5");
  EXPECT_EQ(cmd->Wait({}), "exit status 5") << "asked again";
  auto killed = cmd->Kill();
  ASSERT_FALSE(killed) << "the process has ended by itself";
  EXPECT_EQ(killed.error().Message(), "os: process already finished");
}

TEST(Process, KillAndTerminateEndTheProcessAndWhatItStarted) {
  for (bool terminate : {false, true}) {
    SCOPED_TRACE(terminate ? "Terminate" : "Kill");
    ScratchFile ticks;
    auto cmd =
        Child({"spawn:tick:" + ticks.Utf8(), "await:" + ticks.Utf8(), "out:ready", "sleep:60000"});
    auto out = cmd->StdoutPipe();
    ASSERT_TRUE(out);
    ASSERT_TRUE(cmd->Start());
    char buffer[6];
    ASSERT_EQ((*out)->Read(buffer, sizeof buffer, {}), 6u);
    if (terminate) {
      cmd->Terminate(std::chrono::milliseconds(200));
    } else {
      ASSERT_TRUE(cmd->Kill());
    }
    EXPECT_TRUE(cmd->Wait({})) << "ended once it returns";
    EXPECT_EQ(ReadAll(**out), "") << "the stream ends with the process, not with the pipe";
    EXPECT_TRUE(StopsGrowing(ticks)) << "what the process started outlived it";
    auto again = cmd->Kill();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Message(), "os: process already finished");
  }
}

// A process that writes its answer and exits is done, although a child it started still holds
// the pipe: what it wrote is the output, and what it started goes with it.
TEST(Process, OutputEndsWithTheProcessWhateverItsChildrenHold) {
  struct Case {
    std::string name;
    std::string last;  // the process's last step
    std::string expected;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"success", "out:done", "done\n", ""},
      {"failure status", "exit:4", "", "exit status 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFile ticks;
    auto cmd = Child({"spawn:tick:" + ticks.Utf8(), "await:" + ticks.Utf8(), c.last});
    // Bounds the test on a fault: without it, the wait would last as long as the child.
    std::stop_source stop;
    std::jthread patience([&](std::stop_token done) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait_for(lock, done, std::chrono::seconds(60), [] { return false; });
      stop.request_stop();
    });
    std::string out;
    auto status = cmd->Output(out, stop.get_token());
    EXPECT_FALSE(stop.stop_requested()) << "Output waited for the child";
    patience.request_stop();
    if (c.error.empty()) {
      EXPECT_TRUE(status) << status.error().Message();
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().Message(), c.error);
    }
    EXPECT_EQ(out, c.expected);
    EXPECT_TRUE(StopsGrowing(ticks)) << "what the process started outlived it";
  }
}

TEST(Process, StopEndsTheProcessThatOutputWaitsFor) {
  for (bool before : {true, false}) {
    SCOPED_TRACE(before ? "stop requested before the start" : "stop while it runs");
    ScratchFile ticks;
    auto cmd = Child({"spawn:tick:" + ticks.Utf8(), "sleep:60000"});
    std::stop_source stop;
    if (before) stop.request_stop();
    std::jthread requester([&](std::stop_token done) {
      while (!before && !done.stop_requested() && ticks.Size() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      stop.request_stop();
    });
    std::string out;
    auto status = cmd->Output(out, stop.get_token());
    EXPECT_FALSE(status);
    if (!before) {
      EXPECT_TRUE(StopsGrowing(ticks)) << "what the process started outlived it";
    }
  }
}

TEST(Process, OutputBeyondTheBoundEndsTheProcess) {
  std::string out;
  auto status = Child({"flood"})->Output(out);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), fmt::format("output exceeds {} bytes", kMaxCapturedOutput));
  EXPECT_LE(out.size(), kMaxCapturedOutput);
}

TEST(Process, WaitEndsWithTheStopRequest) {
  auto running = Child({"sleep:60000"});
  ASSERT_TRUE(running->Start());
  std::stop_source stop;
  std::jthread requester([&] { stop.request_stop(); });
  EXPECT_EQ(running->Wait(stop.get_token()), std::nullopt);
  EXPECT_TRUE(running->Kill());
}

}  // namespace
}  // namespace qv::appdev
