// The app runner against the real Python package and real processes.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "appdev/runner.h"
#include "fakes.h"
#include "session/memory_store.h"
#include "support/temp_dir.h"

namespace qv::appdev {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::RecordingOutput;
using qv::testing::TempDir;
using qv::testing::WriteFile;

// Runs AppRunner with the real executor, an in-memory session store and an actual Python
// interpreter, then checks the messages, the stored session and the published status.
// PythonFixture puts a copy of the counter example in a temporary folder and builds the runner
// around it; tests overwrite that copy and call Run to play a save. ProcessesWith looks through
// /proc to see whether the processes of a cycle are still there. ReadFile yields an empty string
// for a file it cannot open, which ProcessesWith needs when a process vanishes during the scan.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

/// An interpreter that finds the package from the source tree: the app process gets only PATH
/// and PYTHONUNBUFFERED, so the package path has to come from the interpreter itself.
std::string InterpreterScript(const TempDir& dir, const std::string& before = "") {
  // What `before` prints comes from the shell, ahead of Python. The exec then puts Python in the
  // shell's place under the same process ID, so a signal sent to that ID reaches the interpreter.
  std::string script = dir / "python";
  WriteFile(script, "#!/bin/sh\n" + before + "PYTHONPATH=" QV_PYTHON_SOURCE_DIR " exec " QV_PYTHON
                        " \"$@\"\n");
  // The script is run directly as a program, so it needs its execute bits.
  chmod(script.c_str(), 0755);
  return script;
}

// The runner is declared last because it is built from the members above it; they are constructed
// before it and destroyed after it.
struct PythonFixture {
  TempDir dir;
  std::string app = dir / "app.py";
  ExecCommandExecutor executor;
  session::InMemoryAppSessionRepository store;
  session::AppSessionService service{store};
  ExitSignal exit;
  RecordingOutput output;
  RealClock<std::chrono::steady_clock> clock;
  DevStatus status{clock};
  std::unique_ptr<AppRunner> runner;

  // An empty `python` selects the default script, which is written into the fixture's own folder.
  explicit PythonFixture(std::string python = "") {
    WriteFile(app, ReadFile(QV_EXAMPLES_DIR "/counter/app.py"));
    runner = std::make_unique<AppRunner>(AppRunnerOptions{
        .executor = executor,
        .app_sessions = store,
        .app_session_service = service,
        .port = "17393",
        .python_interpreter_path = python.empty() ? InterpreterScript(dir) : python,
        .app_module_path = app,
        .app_class_name = "MyApp",
        .exit = exit,
        .output = output,
        .status = status,
        .path = "/usr/bin:/bin",
    });
  }
  // The body runs before any member is destroyed, so the app is shut down while its folder, store
  // and output still exist.
  ~PythonFixture() { runner->Shutdown(std::chrono::milliseconds(2000)); }

  // Gives the names in stored order, and an empty list when session 0 does not exist, so that a
  // comparison fails instead of reading a missing session.
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    auto session = store.Read(0);
    if (session) {
      for (const auto& e : session->elements) names.push_back(e.name);
    }
    return names;
  }
};

TEST(AppRunnerWithPython, RunsTheCounterExample) {
  PythonFixture f;
  f.runner->Run();
  EXPECT_THAT(f.output.Messages(), ElementsAre("StartedApp", "AwaitingAppChanges"));
  EXPECT_THAT(f.Names(), ElementsAre("count", "step", "increment"));
  // The app process itself reports where it looks for the API.
  ASSERT_TRUE(f.output.WaitFor([](const auto& calls) {
    // The app prints this line in its own time after Run has returned, hence a wait over the
    // recorded calls instead of a single look.
    for (const auto& c : calls) {
      if (c.find("http://127.0.0.1:17393/query") != std::string::npos) return true;
    }
    return false;
  }));
}

TEST(AppRunnerWithPython, BrokenSaveStopsTheAppAndTheFixReusesTheSession) {
  PythonFixture f;
  f.runner->Run();
  auto first = f.store.Read(0);
  ASSERT_TRUE(first);

  // The parenthesis is left open, so Python cannot parse the module.
  WriteFile(f.app, "from quorvane import app\n\n@app\nclass MyApp:\n    x: float = (\n");
  f.runner->Run();
  // Messages add up over both cycles: the first two belong to the good run, the last two to the
  // broken save.
  EXPECT_THAT(f.output.Messages(), ElementsAre("StartedApp", "AwaitingAppChanges",
                                               "ErrorLoadingApp(appsyntax)", "AwaitingAppChanges"));

  std::string fixed = ReadFile(QV_EXAMPLES_DIR "/counter/app.py");
  // A length of 0 makes replace an insertion, so note stands before count in the source. If the
  // example lacked that text, find would return npos and replace would throw out_of_range.
  fixed.replace(fixed.find("\tcount: float"), 0, "\tnote: str\n");
  WriteFile(f.app, fixed);
  f.runner->Run();
  auto again = f.store.Read(0);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, first->id);
  // Although note comes first in the source, it is stored last: known elements keep their places
  // and new ones are appended. The loop below relies on this when it compares IDs by index.
  EXPECT_THAT(f.Names(), ElementsAre("count", "step", "increment", "note"));
  for (std::size_t i = 0; i < first->elements.size(); ++i) {
    EXPECT_EQ(again->elements[i].id, first->elements[i].id) << first->elements[i].name;
  }
  EXPECT_EQ(f.output.Messages().back(), "AwaitingAppChanges");
  EXPECT_THAT(f.output.Messages(), Contains("StartedApp").Times(2));
}

TEST(AppRunnerWithPython, StrayOutputBesideTheAnswerMakesItUnreadable) {
  // The package itself keeps the app's import-time prints out of the answer; an interpreter
  // that warns on standard error before it starts is read together with the answer.
  TempDir scripts;
  // `scripts` is declared before the fixture, so the wrapper script exists until the runner has
  // been shut down.
  PythonFixture f(InterpreterScript(scripts, "echo 'warning: old interpreter' >&2\n"));
  f.runner->Run();
  EXPECT_THAT(f.output.Messages(), ElementsAre("ErrorParsingApp", "AwaitingAppChanges"));
  EXPECT_FALSE(f.store.Read(0));
}

TEST(AppRunnerWithPython, MissingInterpreterIsAReadError) {
  PythonFixture f("/nonexistent/bin/python");
  f.runner->Run();
  auto messages = f.output.Messages();
  ASSERT_EQ(messages.size(), 2u);
  // Nothing stands before the bar because no reader ran and so there is no output. The system's
  // own wording after the path is left unmatched.
  EXPECT_THAT(messages[0], HasSubstr("ErrorReadingApp(|exec: \"/nonexistent/bin/python\""));
}

/// Processes whose command line holds every piece of `parts` (as separate arguments).
int ProcessesWith(const std::vector<std::string>& parts) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    // Process folders have all-digit names; other entries of /proc are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = ReadFile(entry.path() / "cmdline");
    // An empty command line, as a process that has just ended gives, does not count as a match.
    bool all = !cmdline.empty();
    // Each argument in cmdline ends in a NUL. Searching with it keeps MyApp from matching
    // MyAppTwo, while a piece may still match the end of a longer argument, as sleep does in
    // /bin/sleep.
    for (const auto& p : parts) all = all && cmdline.find(p + '\0') != std::string::npos;
    count += all;
  }
  return count;
}

TEST(AppRunnerWithPython, PageGetsWhatTheConsoleSaysOfEachBrokenSave) {
  using Kind = AppProblem::Kind;
  struct Case {
    std::string name;
    std::string source;
    Kind kind;
    std::string title;
    std::optional<AppCodeCoordinate> position;
    std::string context;  // a part of it
  };
  const std::vector<Case> cases = {
      {"syntax error", "from quorvane import app\n\n@app\nclass MyApp:\n    x: float = 1 +* 2\n",
       Kind::kSyntaxError, "A syntax error occurred, loading your app module", AppCodeCoordinate{5, 19},
       "    x: float = 1 +* 2"},
      {"missing class", "from quorvane import app\n\n@app\nclass Other:\n    x: float\n",
       Kind::kAppNotFound, "The app 'MyApp' was not found in the specified module", std::nullopt, ""},
      {"missing module", "import no_such_module_qv\n", Kind::kModuleNotFound,
       "The module 'no_such_module_qv' imported in your python code was not found", std::nullopt, ""},
      {"exception at import", "raise ValueError('bad config')\n", Kind::kLoadException,
       "An unhandled exception of type 'ValueError' was raised loading", std::nullopt,
       "ValueError: bad config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh fixture, so no problem or session carries over from the row before.
    PythonFixture f;
    WriteFile(f.app, c.source);
    f.runner->Run();
    auto status = f.status.Current();
    EXPECT_EQ(status.state, AppState::kNotRunning);
    ASSERT_TRUE(status.problem);
    EXPECT_EQ(status.problem->kind, c.kind);
    EXPECT_THAT(status.problem->title, HasSubstr(c.title));
    EXPECT_EQ(status.problem->position, c.position);
    if (!c.context.empty()) {
      ASSERT_TRUE(status.problem->context);
      EXPECT_THAT(*status.problem->context, HasSubstr(c.context));
    }
  }
}

TEST(AppRunnerWithPython, ANewerSaveEndsAReaderStuckAtImport) {
  PythonFixture f;
  // It starts a server of its own first, which must not outlive it.
  WriteFile(f.app, "import subprocess, time\nsubprocess.Popen(['sleep', '615.5'])\ntime.sleep(600)\n");
  std::stop_source superseded;
  std::jthread cycle([&] { f.runner->Run(superseded.get_token()); });
  // The path of this fixture's app file tells its reader from other readers on the machine.
  const std::vector<std::string> reader = {"quorvane", "read", f.app, "MyApp"};
  const std::vector<std::string> server = {"sleep", "615.5"};
  for (int i = 0; ProcessesWith(server) == 0; ++i) {
    ASSERT_LT(i, 6000) << "the reader never got to its import";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Requested only once the child is running, so that the test covers the child as well as the
  // reader.
  superseded.request_stop();
  cycle.join();
  // A superseded cycle reports nothing, not even that it awaits changes.
  EXPECT_THAT(f.output.Messages(), ElementsAre());
  for (int i = 0; ProcessesWith(reader) + ProcessesWith(server) > 0; ++i) {
    ASSERT_LT(i, 1000) << "the reader or what it started lives on";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace
}  // namespace qv::appdev
