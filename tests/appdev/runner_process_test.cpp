// The runner over real processes and the real Python package: what an app's children do to it.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "appdev/runner.h"
#include "fakes.h"
#include "session/memory_store.h"
#include "session/service.h"
#include "support/temp_dir.h"

namespace qv::appdev {
namespace {

using qv::testing::TempDir;
using qv::testing::WriteFile;
using testing::FakeClock;
using testing::RecordingOutput;

// Bound on waiting for what should happen; reaching it is a failure, not a measurement.
constexpr auto kPatience = std::chrono::seconds(30);

// A process may end while its /proc file is read, and the read then throws (ESRCH): nothing.
std::string ReadFile(const std::filesystem::path& path) {
  try {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return "";
  }
}

/// Process IDs of the live `sleep SECONDS` processes.
std::vector<pid_t> Sleeps(const std::string& seconds) {
  std::vector<pid_t> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (ReadFile(entry.path() / "cmdline") == std::string("sleep\0", 6) + seconds + '\0') {
      pids.push_back(std::stoi(name));
    }
  }
  return pids;
}

/// A duration for `sleep` of this process's own, so that another run of these tests on the
/// machine is not taken for this one; its sleeps are killed when this goes.
class OwnSleep {
 public:
  explicit OwnSleep(int n) : seconds_(fmt::format("62{}.{}", n, getpid())) {}
  ~OwnSleep() {
    for (pid_t pid : Sleeps(seconds_)) kill(pid, SIGKILL);
  }
  const std::string& seconds() const { return seconds_; }

 private:
  std::string seconds_;
};

/// Threads of this process.
int Threads() {
  int count = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

/// Polls `done` until it holds or the patience runs out; whether it held.
bool Eventually(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

/// A stop request once the patience has run out: bounds a wait that a fault would make endless.
class Patience {
 public:
  Patience()
      : thread_([this](std::stop_token done) {
          std::mutex m;
          std::condition_variable_any cv;
          std::unique_lock lock(m);
          cv.wait_for(lock, done, kPatience, [] { return false; });
          if (!done.stop_requested()) expired_.request_stop();
        }) {}
  std::stop_token token() const { return expired_.get_token(); }
  bool expired() const { return expired_.stop_requested(); }

 private:
  std::stop_source expired_;
  std::jthread thread_;
};

/// An app whose import first runs `prelude`, over the real interpreter and package.
struct ProcessFixture {
  explicit ProcessFixture(const std::string& prelude) {
    WriteFile(app,
              prelude + "\nfrom quorvane import app\n\n\n@app\nclass MyApp:\n    count: float\n");
  }

  TempDir dir;
  std::string app = dir / "app.py";
  ExecCommandExecutor executor;
  session::InMemoryAppSessionRepository store;
  session::AppSessionService service{store};
  ExitSignal exit;
  RecordingOutput output;
  FakeClock clock;
  DevStatus status{clock};
  AppRunnerOptions Options(const std::string& interpreter = QV_PYTHON) {
    return AppRunnerOptions{
        .executor = executor,
        .app_sessions = store,
        .app_session_service = service,
        .host = "127.0.0.1",
        .port = "1",  // nothing listens: the app keeps trying until it is replaced
        .python_interpreter_path = interpreter,
        .python_module_path = QV_PYTHON_SOURCE_DIR,
        .app_module_path = app,
        .app_class_name = "MyApp",
        .exit = exit,
        .output = output,
        .status = status,
        .path = "/usr/bin:/bin",
    };
  }
};

// The reader prints the definition and exits; a process started beside it (by the wrapper
// that stands for the interpreter, as version managers install) still holds the output. The
// read is done when the reader exits, and what it left in its group goes with it.
TEST(AppRunnerProcesses, AReaderThatHasExitedIsDone) {
  struct Case {
    std::string name;
    std::string start;  // before "sleep"
    bool child_ends;
  };
  const Case cases[] = {
      {"child in the reader's group", "", true},
      {"child in a session of its own", "setsid ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OwnSleep sleep(1);
    ProcessFixture f("");
    const std::string wrapper = f.dir / "python";
    WriteFile(wrapper, "#!/bin/sh\n" + c.start + "sleep " + sleep.seconds() +
                           " &\nexec " QV_PYTHON " \"$@\"\n");
    chmod(wrapper.c_str(), 0755);
    AppRunner runner(f.Options(wrapper));
    Patience patience;
    auto definition = runner.ReadApp(patience.token());
    EXPECT_FALSE(patience.expired()) << "the read waited for the reader's child";
    ASSERT_TRUE(definition) << ::testing::PrintToString(f.output.Messages());
    EXPECT_EQ(definition->name, "MyApp");
    EXPECT_FALSE(f.status.Current().problem);
    if (c.child_ends) {
      EXPECT_TRUE(Eventually([&] { return Sleeps(sleep.seconds()).empty(); }))
          << "the reader's child outlived it";
    }
  }
}

// Each run of the app starts a process that leaves its group and keeps the output open. The
// runs that saves replace must leave nothing of the runner behind: their readers end.
TEST(AppRunnerProcesses, ReplacedRunsLeaveNoOutputReadersWhateverTheirChildrenDo) {
  OwnSleep sleep(2);
  const std::string& seconds = sleep.seconds();
  ProcessFixture f(
      "import subprocess, sys\nif sys.argv[1:2] == ['run']:\n"
      "    subprocess.Popen(['sleep', '" +
      seconds + "'], start_new_session=True)\n");
  AppRunner runner(f.Options());
  const int baseline = Threads();
  constexpr int kRuns = 6;
  for (int run = 1; run <= kRuns; ++run) {
    runner.Run();
    // Replaced only once its child has escaped, so that each run shows the fault.
    ASSERT_TRUE(Eventually([&] { return Sleeps(seconds).size() == static_cast<std::size_t>(run); }))
        << "run " << run << " did not start its child";
  }
  // Left: the last run's two readers and the task that waits for its end.
  EXPECT_TRUE(Eventually([&] { return Threads() <= baseline + 3; }))
      << Threads() << " threads, " << baseline << " before the runs";
  runner.Shutdown(std::chrono::milliseconds(0));
}

}  // namespace
}  // namespace qv::appdev
