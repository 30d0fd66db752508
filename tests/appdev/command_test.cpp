/*
 * Runs real `/bin/sh` scripts and small programs through ExecCommandExecutor and checks what the
 * resulting Command reports about them. Sh builds a command from a script. A test then either
 * calls Output, which starts the program, collects its text and returns its status, or asks for
 * pipes, calls Start, drains them with ReadAll and ends the process with Kill, Terminate or Wait.
 * Pipes have to be requested before Start. Processes left behind are looked up in /proc by unusual
 * `sleep` durations, so those parts depend on Linux.
 */
#include "appdev/command.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace qv::appdev {
namespace {

using ::testing::HasSubstr;

// Collects a stream until a read yields zero bytes or fails. The two endings look the same to the
// caller, who gets whatever arrived before.
std::string ReadAll(ByteStream& stream) {
  std::string text;
  char buffer[4096];
  while (auto n = stream.Read(buffer, sizeof buffer, {})) {
    if (*n == 0) break;
    text.append(buffer, *n);
  }
  return text;
}

// The trailing "sh" becomes `$0` of the script, so the extra arguments start at `$1`. The executor
// is local, and the returned command is used after it has gone.
std::shared_ptr<Command> Sh(const std::string& script, std::vector<std::string> extra = {}) {
  ExecCommandExecutor executor;
  std::vector<std::string> args{"-c", script, "sh"};
  args.insert(args.end(), extra.begin(), extra.end());
  return executor.Create("/bin/sh", args);
}

TEST(ExecCommand, PassesArgumentsUnchanged) {
  // The brackets make argument borders visible: "a b" stays one argument and the empty string
  // still shows as `[]`. A second round of shell parsing would expand `$HOME` and `*`.
  auto cmd = Sh(R"(for a in "$@"; do printf '[%s]' "$a"; done)", {"a b", "", "c\"d", "$HOME", "*"});
  std::string out;
  ASSERT_TRUE(cmd->Output(out));
  EXPECT_EQ(out, "[a b][][c\"d][$HOME][*]");
}

TEST(ExecCommand, OutputCombinesBothStreamsInOrder) {
  // The writes alternate between the streams, so two buffers joined afterwards would give one,
  // three, two, four.
  auto cmd = Sh("echo one; echo two >&2; echo three; echo four >&2");
  std::string out;
  ASSERT_TRUE(cmd->Output(out));
  EXPECT_EQ(out, "one\ntwo\nthree\nfour\n");
}

TEST(ExecCommand, OutputFailsWithTheExitStatusAndKeepsWhatWasWritten) {
  auto cmd = Sh("echo partial; echo oops >&2; exit 3");
  std::string out;
  auto status = cmd->Output(out);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "exit status 3");
  EXPECT_EQ(out, "partial\noops\n");
}

TEST(ExecCommand, ProgramThatCannotStart) {
  ExecCommandExecutor executor;
  std::string out;
  auto reader = executor.Create("/nonexistent/python", {"-m", "quorvane"});
  auto status = reader->Output(out);
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().Message(), HasSubstr("/nonexistent/python"));
  EXPECT_TRUE(out.empty());

  auto app = executor.Create("no-such-program-on-path-qv", {});
  EXPECT_FALSE(app->Start());
  EXPECT_FALSE(app->Kill()) << "never started";
}

TEST(ExecCommand, EnvironmentIsInheritedUntilSetThenExactlyTheSetEntries) {
  ASSERT_EQ(setenv("QV_APPDEV_MARKER", "inherited", 1), 0);
  std::string inherited;
  ASSERT_TRUE(Sh("echo \"$QV_APPDEV_MARKER\"")->Output(inherited));
  EXPECT_EQ(inherited, "inherited\n");

  ExecCommandExecutor executor;
  auto cmd = executor.Create("/usr/bin/env", {});
  cmd->SetEnv("PYTHONUNBUFFERED", "1");
  cmd->SetEnv("PATH", "/usr/bin:/bin");
  std::string out;
  ASSERT_TRUE(cmd->Output(out));
  // Comparing the whole text shows that the inherited marker is gone and that the entries keep the
  // order in which they were set.
  EXPECT_EQ(out, "PYTHONUNBUFFERED=1\nPATH=/usr/bin:/bin\n");
  unsetenv("QV_APPDEV_MARKER");
}

TEST(ExecCommand, StandardInputIsTheNullDevice) {
  std::string out;
  // `cat` meets the end of input at once on the null device. With an inherited terminal it would
  // wait and `end` would not be printed.
  ASSERT_TRUE(Sh("cat; echo end")->Output(out));
  EXPECT_EQ(out, "end\n");
}

TEST(ExecCommand, SeparatePipesForStartedProcess) {
  auto cmd = Sh("echo out1; echo err1 >&2; echo out2");
  auto out = cmd->StdoutPipe();
  auto err = cmd->StderrPipe();
  ASSERT_TRUE(out);
  ASSERT_TRUE(err);
  ASSERT_TRUE(cmd->Start());
  EXPECT_FALSE(cmd->StdoutPipe()) << "pipes belong before Start";
  // Draining one pipe to its end before touching the other works because the script writes a few
  // bytes to stderr. A script that filled the stderr pipe would block, and this read would not
  // finish.
  EXPECT_EQ(ReadAll(**out), "out1\nout2\n");
  EXPECT_EQ(ReadAll(**err), "err1\n");
  EXPECT_FALSE(cmd->Kill()) << "the process has ended by itself";
}

TEST(ExecCommand, KillEndsTheProcessAtOnceAndOnlyOnce) {
  // `exec` puts sleep in the shell's place, so there is no separate child that could keep the pipe
  // open after the kill.
  auto cmd = Sh("echo ready; exec sleep 60");
  auto out = cmd->StdoutPipe();
  ASSERT_TRUE(out);
  ASSERT_TRUE(cmd->Start());
  char buffer[6];
  // Six bytes are exactly "ready\n"; once they are here the script is known to be running.
  ASSERT_EQ((*out)->Read(buffer, sizeof buffer, {}), 6u);
  ASSERT_TRUE(cmd->Kill());
  EXPECT_EQ(ReadAll(**out), "") << "the stream ends with the process";
  auto again = cmd->Kill();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "os: process already finished");
}

TEST(ExecCommand, ChildStartsWithNoBlockedOrIgnoredSignals) {
  // The session blocks SIGINT and SIGTERM in its own threads; the app must not inherit that.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  std::string out;
  // `/proc/self` is grep itself. Blocked and ignored signals survive exec, so its masks show what
  // the shell was started with.
  auto status = Sh("grep -E '^Sig(Blk|Ign)' /proc/self/status")->Output(out);
  // The old mask comes back before the first assertion, because a failing ASSERT leaves the
  // function and would keep both signals blocked in this thread.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(status);
  unsigned long long blocked = 0, ignored = 0;
  ASSERT_EQ(std::sscanf(out.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2) << out;
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP}) {
    // Signal n sits at bit n-1 of the mask: SIGINT (2) is 0x2 and SIGTERM (15) is 0x4000.
    EXPECT_EQ(blocked & (1ull << (sig - 1)), 0u) << sig;
    EXPECT_EQ(ignored & (1ull << (sig - 1)), 0u) << sig;
  }
}

TEST(ExecCommand, TerminateAsksFirstThenKillsAfterTheGrace) {
  ExecCommandExecutor executor;
  struct Case {
    std::string name;
    std::string script;
    std::string output;
  };
  // The shell runs a trap after its foreground command ends, so the short 0.05 s sleeps let it
  // answer well within the 300 ms grace. In the second case the ignored SIGTERM carries over exec
  // to sleep, which leaves the kill as its end.
  const std::vector<Case> cases = {
      {"ends on SIGTERM", "trap 'echo term; exit 0' TERM; echo ready; while :; do sleep 0.05; done",
       "term\n"},
      {"ignores SIGTERM", "trap '' TERM; echo ready; exec sleep 60", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cmd = Sh(c.script);
    auto out = cmd->StdoutPipe();
    ASSERT_TRUE(out);
    ASSERT_TRUE(cmd->Start());
    char buffer[6];
    // "ready" is printed after the trap is set, so SIGTERM cannot arrive before the script is
    // prepared for it.
    ASSERT_EQ((*out)->Read(buffer, sizeof buffer, {}), 6u);
    cmd->Terminate(std::chrono::milliseconds(300));
    EXPECT_EQ(ReadAll(**out), c.output);
    EXPECT_FALSE(cmd->Kill()) << "already gone";
  }
}

/// Live `sleep SECONDS` processes.
int SleepsFor(const std::string& seconds) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline");
    // Arguments in cmdline each end with a NUL, so `sleep 614.5` reads as "sleep\0614.5\0" with
    // the NULs in place. The explicit length 6 keeps the first NUL in the literal. A process that
    // has gone meanwhile yields empty text and does not count.
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    count += cmdline == std::string("sleep\0", 6) + seconds + '\0';
  }
  return count;
}

TEST(ExecCommand, StopKillsTheProcessThatOutputWaitsFor) {
  // A reader stuck at import; its child keeps the pipe open, so only the stop ends the wait.
  char dir[] = "/tmp/qv-command-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string marker = std::string(dir) + "/started";
  for (bool before : {true, false}) {
    SCOPED_TRACE(before ? "stop requested before the start" : "stop while it runs");
    // A marker left from the earlier pass would trigger the stop before this pass's script had
    // run.
    std::remove(marker.c_str());
    // The marker is touched after the background sleep is launched, so its existence means that
    // the child was started.
    auto cmd = Sh("sleep 614.5 & touch \"$1\"; exec sleep 60", {marker});
    std::stop_source stop;
    if (before) stop.request_stop();
    // With `before` set, the loop is skipped and the second stop request changes nothing. `done`
    // lets the thread finish if Output returns before the marker appears; otherwise the join at
    // the end of the scope would hang.
    std::jthread requester([&](std::stop_token done) {
      while (!before && !done.stop_requested() && access(marker.c_str(), F_OK) != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      stop.request_stop();
    });
    std::string out;
    auto status = cmd->Output(out, stop.get_token());
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Message(), "signal: killed");
    if (!before) {
      // The child may vanish slightly after Output returns, hence polling: 1000 tries of 10 ms,
      // about ten seconds.
      for (int i = 0; SleepsFor("614.5") > 0; ++i) {
        ASSERT_LT(i, 1000) << "the process's child outlived it";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  std::remove(marker.c_str());
  rmdir(dir);
}

TEST(ExecCommand, OutputLeavesNothingOfWhatItsProcessStarted) {
  std::string out;
  // The child's output is redirected, so it does not hold the pipe. Output can therefore return
  // without it, and its end has to come from being killed.
  ASSERT_TRUE(Sh("sleep 616.5 >/dev/null 2>&1 & echo done")->Output(out));
  EXPECT_EQ(out, "done\n");
  for (int i = 0; SleepsFor("616.5") > 0; ++i) {
    ASSERT_LT(i, 1000) << "the process's child outlived it";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

/// Kills the live `sleep SECONDS` processes (ones that left the process group of their parent).
void KillSleeps(const std::string& seconds) {
  if (seconds.empty()) return;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline == std::string("sleep\0", 6) + seconds + '\0') {
      // `/proc/self` describes this test program and cannot match, so a matching entry's name is a
      // process id that stoi can read.
      kill(std::stoi(entry.path().filename()), SIGKILL);
    }
  }
}

// A process that writes its answer and exits is done, although a child it started still holds
// the pipe: what it wrote is the output, and what it left in its group goes with it.
TEST(ExecCommand, OutputEndsWithTheProcessWhateverItsChildrenHold) {
  struct Case {
    std::string name;
    std::string script;
    std::string expected;
    bool child_ends;  // false: the child left the group and lives on
  };
  const std::string big(300 * 1000, 'x');  // beyond a pipe's capacity: read while it runs
  // The doubled backslash reaches the shell as `\0`, which tr reads as the NUL byte, giving 300000
  // letters x.
  const std::string write_big = "head -c 300000 /dev/zero | tr '\\0' x";
  // Durations of this process's own, so that another run of these tests on the machine is not
  // taken for this one.
  auto sleep = [](int n) { return fmt::format("sleep 618.{}{}", n, getpid()); };
  const std::vector<Case> cases = {
      {"child in the group", sleep(1) + " & echo done", "done\n", true},
      {"child in a session of its own", "setsid " + sleep(2) + " & echo done", "done\n", false},
      {"answer larger than the pipe, written at the end", sleep(3) + " & " + write_big, big, true},
      {"failure status", sleep(4) + " & echo oops; exit 4", "oops\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Skips the six characters of "sleep " and cuts at the next space: "setsid sleep 618.24321 &
    // echo done" gives "618.24321".
    const std::string after = c.script.substr(c.script.find("sleep ") + 6);
    const std::string seconds = after.substr(0, after.find(' '));
    // Runs even when an ASSERT leaves the loop early. It is what ends the child in its own
    // session, which outlives Output.
    struct Cleanup {
      const std::string& seconds;
      ~Cleanup() { KillSleeps(seconds); }
    } cleanup{seconds};
    auto cmd = Sh(c.script);
    // Bounds the test on a fault: without it, the wait would last as long as the child.
    std::stop_source stop;
    std::jthread patience([&](std::stop_token done) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait_for(lock, done, std::chrono::seconds(30), [] { return false; });
      stop.request_stop();
    });
    std::string out;
    auto status = cmd->Output(out, stop.get_token());
    // Has to come before `patience.request_stop()`: the woken thread requests `stop` too, which
    // would make this check fail.
    EXPECT_FALSE(stop.stop_requested()) << "Output waited for the child";
    patience.request_stop();
    if (c.name == "failure status") {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().Message(), "exit status 4");
    } else {
      EXPECT_TRUE(status) << status.error().Message();
    }
    EXPECT_EQ(out.size(), c.expected.size());
    // A plain comparison with a 100-character excerpt keeps a mismatch from printing 300000
    // characters.
    EXPECT_TRUE(out == c.expected) << out.substr(0, 100);
    if (c.child_ends) {
      for (int i = 0; SleepsFor(seconds) > 0; ++i) {
        ASSERT_LT(i, 1000) << "the process's child outlived it";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
}

TEST(ExecCommand, OutputBeyondTheBoundKillsTheProcess) {
  // `yes` writes without end, so Output can return here only by enforcing its bound.
  auto cmd = Sh("exec yes");
  std::string out;
  auto status = cmd->Output(out);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), fmt::format("output exceeds {} bytes", kMaxCapturedOutput));
  EXPECT_LE(out.size(), kMaxCapturedOutput);
}

TEST(ExecCommand, WaitReportsHowTheProcessEnded) {
  struct Case {
    std::string script;
    // Runs between Start and Wait, so the kill case also shows that Kill does not use up the
    // status Wait reports.
    std::function<void(Command&)> act;
    std::string ended;
  };
  const std::vector<Case> cases = {
      {"exit 0", [](Command&) {}, "exit status 0"},
      {"exit 7", [](Command&) {}, "exit status 7"},
      {"kill -SEGV $$", [](Command&) {}, "signal: Segmentation fault"},
      {"exec sleep 60", [](Command& c) { ASSERT_TRUE(c.Kill()); }, "signal: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto cmd = Sh(c.script);
    ASSERT_TRUE(cmd->Start());
    c.act(*cmd);
    EXPECT_EQ(cmd->Wait({}), c.ended);
    EXPECT_EQ(cmd->Wait({}), c.ended) << "asked again";
  }
  auto never = Sh("exit 0");
  EXPECT_EQ(never->Wait({}), std::nullopt) << "never started";

  auto running = Sh("exec sleep 60");
  ASSERT_TRUE(running->Start());
  std::stop_source stop;
  std::jthread requester([&] { stop.request_stop(); });
  // The stop may come before or during the wait; both give no result, as the process still has
  // most of its 60 seconds left. The Kill that follows succeeds because giving up the wait leaves
  // the process running.
  EXPECT_EQ(running->Wait(stop.get_token()), std::nullopt);
  EXPECT_TRUE(running->Kill());
}

TEST(LookPath, ResolvesThroughTheGivenPath) {
  // A name with a slash is taken as it is, even with an empty search path. Bare names are tried in
  // each folder, and one that is not found comes back unchanged, not as an error.
  EXPECT_EQ(LookPath("/bin/sh", ""), "/bin/sh");
  EXPECT_EQ(LookPath("sh", "/nonexistent:/bin"), "/bin/sh");
  EXPECT_EQ(LookPath("sh", "/nonexistent"), "sh");
  EXPECT_EQ(LookPath("no-such-program-on-path-qv", "/usr/bin:/bin"), "no-such-program-on-path-qv");
}

}  // namespace
}  // namespace qv::appdev
