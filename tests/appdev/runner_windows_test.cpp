// The app runner over real Windows processes: the reader and the app are the stand-in
// interpreter (stand_in_python.cpp), which answers from comment lines of the app's file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "appdev/runner.h"
#include "appdev/warm_interpreter.h"
#include "common/utf16.h"
#include "fakes.h"
#include "session/memory_store.h"
#include "support/temp_dir.h"

namespace qv::appdev {
namespace {

using qv::testing::TempDir;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::RecordingOutput;

constexpr std::string_view kCounter =
    R"({"app": {"title": "My app", "name": "MyApp", "elements": [)"
    R"({"name": "count", "label": "Count", "type": "number", "default": 0}, )"
    R"({"name": "increment", "label": "Increment", "type": "action"}]}})";

std::string AppFile(std::string_view answer, const std::vector<std::string>& more = {}) {
  std::string text = "from quorvane import app\n# stand-in read: " + std::string(answer) + "\n";
  for (const auto& line : more) text += "# stand-in " + line + "\n";
  return text;
}

// Member order matters: `app` is written through `dir`, `service` is built on `store` and `status`
// on `clock`. `runner` comes last, so it is destroyed first, while everything handed to it still
// exists.
struct StandInFixture {
  TempDir dir;
  std::string app = Utf8FromPath(dir.Write("app ünï.py", AppFile(kCounter)));
  // What dev runs with: on Windows it makes a process of its own for every run.
  WarmCommandExecutor warm;
  ExecCommandExecutor cold;
  session::InMemoryAppSessionRepository store;
  session::AppSessionService service{store};
  ExitSignal exit;
  RecordingOutput output;
  RealClock<std::chrono::steady_clock> clock;
  DevStatus status{clock};
  std::unique_ptr<AppRunner> runner;

  explicit StandInFixture(std::string python = QV_STAND_IN_PYTHON, bool use_warm = true) {
    // Casting one branch to the base class gives the conditional a common type, as the two
    // executors are different classes.
    runner = std::make_unique<AppRunner>(AppRunnerOptions{
        .executor = use_warm ? static_cast<CommandExecutor&>(warm) : cold,
        .app_sessions = store,
        .app_session_service = service,
        .port = "17393",
        .python_interpreter_path = python,
        .app_module_path = app,
        .app_class_name = "MyApp",
        .exit = exit,
        .output = output,
        .status = status,
        .path = "C:\\windows\\system32;C:\\windows",
    });
  }
  ~StandInFixture() { runner->Shutdown(std::chrono::milliseconds(2000)); }

  // The name must stay the same as in `app`, or the next run would read the old text.
  void Save(const std::string& text) { dir.Write("app ünï.py", text); }

  // An empty result stands for a missing session 0 as well as for one without elements.
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    if (auto session = store.Read(0)) {
      for (const auto& e : session->elements) names.push_back(e.name);
    }
    return names;
  }

  // The lines come from another process and may arrive after Run has returned, hence the wait. The
  // whole line has to match, not a part of it.
  bool Echoed(const std::string& line) {
    return output.WaitFor([&](const auto& calls) {
      return std::ranges::find(calls, "PrintAppLogLine(" + line + ")") != calls.end();
    });
  }
};

TEST(AppRunnerOnWindows, ReadsTheAppRunsItAndEchoesBothStreams) {
  for (bool use_warm : {true, false}) {
    SCOPED_TRACE(use_warm ? "warm executor" : "process executor");
    StandInFixture f(QV_STAND_IN_PYTHON, use_warm);
    f.Save(AppFile(kCounter, {"out: to standard output", "err: to standard error"}));
    f.runner->Run();
    EXPECT_THAT(f.output.Messages(), ElementsAre("StartedApp", "AwaitingAppChanges"));
    EXPECT_THAT(f.Names(), ElementsAre("count", "increment"));
    EXPECT_TRUE(
        f.Echoed("graphql http://127.0.0.1:17393/query ws ws://127.0.0.1:17393/query session 0"));
    EXPECT_TRUE(f.Echoed("to standard output"));
    EXPECT_TRUE(f.Echoed("to standard error"));
  }
}

TEST(AppRunnerOnWindows, ABrokenSaveStopsTheAppAndTheFixReusesTheSession) {
  StandInFixture f;
  f.runner->Run();
  auto first = f.store.Read(0);
  ASSERT_TRUE(first);

  f.Save(AppFile(R"({"error": {"appsyntax": {"msg": "invalid syntax", "context": "x = (", )"
                 R"("pos": {"line": 5, "offset": 9}}}})"));
  f.runner->Run();
  // Messages pile up over the runs, so the first two belong to the good run before.
  EXPECT_THAT(f.output.Messages(), ElementsAre("StartedApp", "AwaitingAppChanges",
                                               "ErrorLoadingApp(appsyntax)", "AwaitingAppChanges"));
  EXPECT_EQ(f.status.Current().state, AppState::kNotRunning);

  std::string fixed(kCounter);
  // The last "]}}" closes the element array, so inserting before it appends "note" after
  // "increment".
  fixed.insert(fixed.rfind("]}}"),
               R"(, {"name": "note", "label": "Note", "type": "string", "default": ""})");
  f.Save(AppFile(fixed));
  f.runner->Run();
  auto again = f.store.Read(0);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, first->id);
  EXPECT_THAT(f.Names(), ElementsAre("count", "increment", "note"));
  // One start from the first run and one from the fixed file; the broken save added none.
  EXPECT_THAT(f.output.Messages(), Contains("StartedApp").Times(2));
}

TEST(AppRunnerOnWindows, AReaderThatCannotRunOrFailsIsAReadError) {
  struct Case {
    std::string name;
    std::string python;
    std::string file;
    std::string message;  // a part of the first reported call
  };
  const std::vector<Case> cases = {
      {"missing interpreter", "Z:\\nonexistent\\python.exe", AppFile(kCounter),
       "ErrorReadingApp(|exec: \"Z:\\nonexistent\\python.exe\""},
      {"failure status", QV_STAND_IN_PYTHON, AppFile(R"({"app": null})", {"exit: 3"}),
       "|exit status 3)"},
      {"missing module", QV_STAND_IN_PYTHON, "", "ErrorLoadingApp(modulenotfound)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandInFixture f(c.python);
    // An empty `file` means no module at all; the fixture has already written one, so it is
    // deleted.
    if (c.file.empty()) {
      std::filesystem::remove(PathFromUtf8(f.app));
    } else {
      f.Save(c.file);
    }
    f.runner->Run();
    auto messages = f.output.Messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_THAT(messages[0], HasSubstr(c.message));
    EXPECT_EQ(messages[1], "AwaitingAppChanges");
    EXPECT_FALSE(f.store.Read(0));
  }
}

}  // namespace
}  // namespace qv::appdev
