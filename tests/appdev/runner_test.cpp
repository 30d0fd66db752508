/*
 * Drives AppRunner through whole cycles with fake processes: read the app's definition, create or
 * update the session, start the app, publish the status. Most tests set up the fake reader and app
 * in RunnerFixture, call Run once per simulated save, then compare the recorded commands,
 * messages, store calls and status. FlakyStore adds failures on demand to the in-memory store.
 * Because output, process ends and some events arrive on other threads, tests wait for a condition
 * before they look. The last tests cover LineSplitter and ParseAppDefinition by themselves.
 */
#include "appdev/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "appdev/app_report.h"
#include "appdev/parse.h"
#include "fakes.h"
#include "session/memory_store.h"
#include "session/service.h"

namespace qv::appdev {
namespace {

using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeClock;
using testing::FakeExecutor;
using testing::RecordingOutput;
using ::testing::StartsWith;
using Kind = AppProblem::Kind;

// A valid answer of the reader, for tests that need a good cycle and do not care what the app
// contains.
constexpr std::string_view kCounterApp = R"({"app": {"title": "My app", "name": "MyApp",
  "elements": [{"name": "count", "label": "Count", "type": "number", "default": 0},
               {"name": "increment", "label": "Increment", "type": "action"}]}})";

/// The in-memory store with switchable failures.
class FlakyStore final : public session::AppSessionRepository {
 public:
  Result<session::AppSession> Create(const session::AppDefinition& d) override {
    if (fail_create) return Fail("disk full");
    return inner.Create(d);
  }
  Result<session::AppSession> Read(std::uint64_t id) override { return inner.Read(id); }
  Status UpdateElement(const session::AppSessionElement& e) override {
    // Recorded before the failure switch is looked at, so a refused change appears in `calls` too.
    calls.push_back("update " + e.name);
    if (fail_update) return Fail("cannot update");
    return inner.UpdateElement(e);
  }
  Result<session::AppSessionElement> AddElement(const session::AppSessionElement& e) override {
    calls.push_back("add " + e.name);
    if (fail_add) return Fail("cannot add");
    return inner.AddElement(e);
  }
  Status RemoveElement(const session::AppSessionElement& e) override {
    calls.push_back("remove " + e.name);
    if (fail_remove) return Fail("cannot remove");
    return inner.RemoveElement(e);
  }
  Status Delete(std::uint64_t id) override { return inner.Delete(id); }

  session::InMemoryAppSessionRepository inner;
  bool fail_create = false, fail_add = false, fail_remove = false, fail_update = false;
  std::vector<std::string> calls;  // element changes, in order
};

// Member order matters: the runner's initializer uses the members above it, so they must be
// constructed first, and they are destroyed only after the runner.
struct RunnerFixture {
  FakeExecutor executor;
  FlakyStore store;
  session::AppSessionService service{store};
  ExitSignal exit;
  RecordingOutput output;
  FakeClock clock;
  DevStatus status{clock};
  AppRunner runner{AppRunnerOptions{
      .executor = executor,
      .app_sessions = store,
      .app_session_service = service,
      .port = "7001",
      .python_interpreter_path = "python",
      .app_module_path = "app.py",
      .app_class_name = "MyApp",
      .exit = exit,
      .output = output,
      .status = status,
      .path = "/usr/local/bin:/usr/bin",
  }};

  // Waits with a token that is already stopped, so the call does not block: it yields a value if
  // the exit was raised before and nothing otherwise.
  bool ExitRaised() {
    std::stop_source now;
    now.request_stop();
    return exit.Wait(now.get_token()).has_value();
  }
};

TEST(AppRunner, InvokesReaderAndAppWithTheirArgumentsAndEnvironment) {
  RunnerFixture f;
  f.executor.reader.output = kCounterApp;
  f.runner.Run();

  ASSERT_EQ(f.executor.readers.size(), 1u);
  EXPECT_EQ(f.executor.readers[0]->name, "python");
  // The reader gets the module file first and the class name second, the same order in which the
  // app gets them below.
  EXPECT_THAT(f.executor.readers[0]->args,
              ElementsAre("-m", "quorvane", "read", "app.py", "MyApp"));
  EXPECT_THAT(f.executor.readers[0]->env,
              ElementsAre("PYTHONUNBUFFERED=1", "PATH=/usr/local/bin:/usr/bin"))
      << "the app's environment";

  ASSERT_EQ(f.executor.apps.size(), 1u);
  const auto& app = *f.executor.apps[0];
  EXPECT_EQ(app.name, "python");
  // Both URLs are built from the port in the options. The final 0 is the ID of the session this
  // cycle created, the one read back at the end of the test.
  EXPECT_THAT(app.args,
              ElementsAre("-m", "quorvane", "run", "--graphql-url", "http://127.0.0.1:7001/query",
                          "--graphql-ws-url", "ws://127.0.0.1:7001/query", "app.py", "MyApp", "0"));
  EXPECT_THAT(app.env, ElementsAre("PYTHONUNBUFFERED=1", "PATH=/usr/local/bin:/usr/bin"));
  EXPECT_TRUE(app.started);
  EXPECT_THAT(f.output.Messages(), ElementsAre("StartedApp", "AwaitingAppChanges"));

  auto session = f.store.Read(0);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->name, "MyApp");
  EXPECT_EQ(session->elements.size(), 2u);
}

TEST(AppRunner, BundledPackageGoesOnTheModulePathOfReaderAndApp) {
  RunnerFixture f;
  // A second runner over the fixture's fakes, needed because the fixture's own is built without a
  // module path. The fixture's runner stays idle here, so the recorded commands all come from this
  // one.
  AppRunner runner(AppRunnerOptions{
      .executor = f.executor,
      .app_sessions = f.store,
      .app_session_service = f.service,
      .port = "7001",
      .python_interpreter_path = "python3",
      .python_module_path = "/cache/quorvane/python/0.1.0-abc",
      .app_module_path = "app.py",
      .app_class_name = "MyApp",
      .exit = f.exit,
      .output = f.output,
      .status = f.status,
      .path = "/usr/local/bin:/usr/bin",
  });
  f.executor.reader.output = kCounterApp;
  runner.Run();

  ASSERT_EQ(f.executor.readers.size(), 1u);
  ASSERT_EQ(f.executor.apps.size(), 1u);
  // If the two environments differed, the reader could describe the app with one copy of the
  // package while the app ran with another.
  EXPECT_EQ(f.executor.readers[0]->env, f.executor.apps[0]->env);
  EXPECT_THAT(f.executor.apps[0]->env,
              ElementsAre("PYTHONUNBUFFERED=1", "PATH=/usr/local/bin:/usr/bin",
                          "PYTHONPATH=/cache/quorvane/python/0.1.0-abc"));
  runner.Shutdown(std::chrono::milliseconds(0));
}

// The first read runs at once with the bundled copy while the import check runs; the check's
// answer decides which module path stays: an installed package wins and the app is read again
// with it, before anything of the first read is reported.
TEST(AppRunner, AProvisionalModulePathIsKeptOrReplacedOnceTheCheckHasSpoken) {
  const std::string bundled = "/cache/quorvane/python/0.1.0-abc";
  const std::vector<std::string> base{"PYTHONUNBUFFERED=1", "PATH=/usr/bin"};
  // PYTHONPATH comes after the base entries; the environments are compared in order, so its place
  // counts.
  std::vector<std::string> with_copy = base;
  with_copy.push_back("PYTHONPATH=" + bundled);
  struct Case {
    std::string name;
    bool installed;                               // what the check finds
    bool first_read_fails;                        // the read with the bundled copy fails
    bool first_read_hangs;                        // ... or runs until it is ended
    std::vector<std::vector<std::string>> reads;  // each read's environment, in order
    std::vector<std::string> messages;
  };
  // Take the row where the interpreter has the package: the first read runs with the copy on
  // PYTHONPATH, the check returns an empty path, and a second read runs with the base environment.
  // There are two reads, yet the messages show a single start. In the last row the copy stays, so
  // the failure of its read is final and is reported.
  const std::vector<Case> cases{
      {"the check keeps the copy",
       false,
       false,
       false,
       {with_copy},
       {"StartedApp", "AwaitingAppChanges"}},
      {"the interpreter has the package",
       true,
       false,
       false,
       {with_copy, base},
       {"StartedApp", "AwaitingAppChanges"}},
      {"the read with the copy failed, the package's succeeds",
       true,
       true,
       false,
       {with_copy, base},
       {"StartedApp", "AwaitingAppChanges"}},
      {"the package's found while the read with the copy runs: that read ends",
       true,
       false,
       true,
       {with_copy, base},
       {"StartedApp", "AwaitingAppChanges"}},
      {"the read with the copy failed and it stays",
       false,
       true,
       false,
       {with_copy},
       {fmt::format("ErrorReadingApp({}|exit status 1)", kCounterApp), "AwaitingAppChanges"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunnerFixture f;
    f.executor.reader.output = kCounterApp;
    if (c.first_read_fails) f.executor.reader.output_error = Error("exit status 1");
    f.executor.reader.output_blocks = c.first_read_hangs;
    // Counts calls of the check. It must stay at 1 over both runs below, since the answer is kept
    // for the runner's life.
    int settled = 0;
    Channel<int> reading(8);  // the check answers once the first read has begun
    // At most three reads report here, two in the first cycle and one in the second, while one
    // value is received, so eight slots are enough for the rest.
    f.executor.reader.on_output = [&reading] { reading.TrySend(1); };
    {
      // The runner lives in a block of its own, so that it is gone before the list of prewarmed
      // commands is examined.
      AppRunner runner(AppRunnerOptions{
          .executor = f.executor,
          .app_sessions = f.store,
          .app_session_service = f.service,
          .port = "7001",
          .python_interpreter_path = "python3",
          .python_module_path = bundled,
          .settle_module_path =
              [&] {
                ++settled;
                // Holding the answer back until a read has begun proves that the read does not
                // wait for the check. If the runner asked first and read afterwards, this would
                // time out.
                EXPECT_TRUE(testing::ReceiveWithin(reading));
                f.executor.reader.output_error.reset();  // any next read answers
                f.executor.reader.output_blocks = false;
                // An empty string means that no module path is needed and PYTHONPATH is left out;
                // returning the same path keeps what the first read found.
                return c.installed ? std::string() : bundled;
              },
          .app_module_path = "app.py",
          .app_class_name = "MyApp",
          .exit = f.exit,
          .output = f.output,
          .status = f.status,
          .path = "/usr/bin",
      });
      runner.Run();
      EXPECT_EQ(settled, 1);
      EXPECT_THAT(f.output.Messages(), ElementsAreArray(c.messages));
      ASSERT_EQ(f.executor.readers.size(), c.reads.size());
      // Only a read that is still running has to be stopped; one that has answered or failed is
      // simply discarded when the path changes.
      EXPECT_EQ(f.executor.readers[0]->stopped_outputs, c.first_read_hangs ? 1 : 0);
      for (std::size_t i = 0; i < c.reads.size(); ++i) {
        EXPECT_EQ(f.executor.readers[i]->env, c.reads[i]) << "read " << i;
        // The first cycle's commands are made at the moment of the read, since waiting for a
        // prepared one would delay the first start.
        EXPECT_TRUE(f.executor.readers[i]->created_now) << "read " << i << " waits for nothing";
      }
      // This leaves out just the last row, where the read failed and no second one follows, so
      // there is no app to look at.
      if (!c.first_read_fails || c.installed) {
        ASSERT_EQ(f.executor.apps.size(), 1u);
        EXPECT_EQ(f.executor.apps[0]->env, c.reads.back()) << "the app runs as the read did";
      }

      // Later reads follow the settled path, through what was made ready for them.
      runner.Run();
      EXPECT_EQ(settled, 1);
      // The second cycle adds exactly one read: the path is settled, so no provisional read comes
      // before it.
      ASSERT_EQ(f.executor.readers.size(), c.reads.size() + 1);
      EXPECT_EQ(f.executor.readers.back()->env, c.reads.back());
      // Unlike the reads of the first cycle, this one uses a command that was prepared beforehand.
      EXPECT_FALSE(f.executor.readers.back()->created_now);
      runner.Shutdown(std::chrono::milliseconds(0));
    }
    // The reader's interpreter starts only once the first cycle is over, so as not to slow it.
    const std::vector<std::string> prewarmed = f.executor.Prewarmed();
    std::vector<std::string> readers_prewarmed;
    std::ranges::copy_if(prewarmed, std::back_inserter(readers_prewarmed),
                         [](const std::string& p) { return p.starts_with("read@"); });
    // One reader is prewarmed, and its number equals the count of reads in the first cycle: read@1
    // in rows with a single read, read@2 in rows where a second read followed.
    EXPECT_THAT(readers_prewarmed, ElementsAre("read@" + std::to_string(c.reads.size())));
    EXPECT_THAT(prewarmed, Contains(StartsWith("run@")));
  }
}

// One row per line of the runner's failure table.
struct FailureCase {
  std::string name;
  // Sets up the fakes before the single cycle of the row; each row gets a fixture of its own, so
  // nothing has to be undone.
  std::function<void(RunnerFixture&)> arrange;
  std::vector<std::string> messages;
  bool app_started;
  bool exit_raised = false;
  /// What the page is told: the state after the cycle and the kind of problem shown.
  AppState state = AppState::kNotRunning;
  // Rows that leave this out expect the page to show no problem, as the comparison treats a
  // missing kind as a value of its own.
  std::optional<Kind> problem;
};

TEST(AppRunner, FailureTable) {
  const std::vector<FailureCase> cases = {
      {"reader cannot start",
       [](RunnerFixture& f) {
         // There is no output in this row, so the part before the bar in the message is empty.
         f.executor.reader.output_error = Error("exec: \"python\": No such file or directory");
       },
       {"ErrorReadingApp(|exec: \"python\": No such file or directory)", "AwaitingAppChanges"},
       false,
       false,
       AppState::kNotRunning,
       Kind::kReaderFailed},
      {"reader ends with non-zero status",
       [](RunnerFixture& f) {
         // What the reader printed before it failed is kept and stands before the bar, ahead of
         // the exit status, so that the traceback is not lost.
         f.executor.reader.output = "Traceback\nboom\n";
         f.executor.reader.output_error = Error("exit status 1");
       },
       {"ErrorReadingApp(Traceback\nboom\n|exit status 1)", "AwaitingAppChanges"},
       false,
       false,
       AppState::kNotRunning,
       Kind::kReaderFailed},
      {"stray print before the answer",
       [](RunnerFixture& f) { f.executor.reader.output = "hello\n" + std::string(kCounterApp); },
       {"ErrorParsingApp", "AwaitingAppChanges"},
       false,
       false,
       AppState::kNotRunning,
       Kind::kUnreadableAnswer},
      {"answer of the wrong shape",
       [](RunnerFixture& f) {
         // A line of -1 does not fit the unsigned position. The whole answer is refused, not just
         // the one field, so the message is about parsing and not about a syntax error in the app.
         f.executor.reader.output =
             R"({"error": {"appsyntax": {"msg": "x", "pos": {"line": -1, "offset": 0}}}})";
       },
       {"ErrorParsingApp", "AwaitingAppChanges"},
       false,
       false,
       AppState::kNotRunning,
       Kind::kUnreadableAnswer},
      {"error and no app",
       [](RunnerFixture& f) {
         // The key of the error record returns in the message, as ErrorLoadingApp(modulenotfound),
         // and also decides the kind of problem shown on the page.
         f.executor.reader.output = R"({"error": {"modulenotfound": {"module": "numpy"}}})";
       },
       {"ErrorLoadingApp(modulenotfound)", "AwaitingAppChanges"},
       false,
       false,
       AppState::kNotRunning,
       Kind::kModuleNotFound},
      {"neither app nor error",
       [](RunnerFixture& f) { f.executor.reader.output = "{}"; },
       {"AwaitingAppChanges"},
       false,
       false,
       AppState::kNotRunning,
       std::nullopt},
      {"app wins over error",
       [](RunnerFixture& f) {
         // With both records present the error is ignored: it is neither printed nor shown as a
         // problem, and the app starts.
         f.executor.reader.output =
             R"({"error": {"unknown": {"typename": "E"}}, "app": {"name": "A"}})";
       },
       {"StartedApp", "AwaitingAppChanges"},
       true,
       false,
       AppState::kRunning},
      {"store cannot create the session",
       [](RunnerFixture& f) {
         f.executor.reader.output = kCounterApp;
         // The one row that raises the exit. The status stays at starting with no problem
         // attached, because the cycle stops before an app is launched, yet the waiting line is
         // still printed.
         f.store.fail_create = true;
       },
       {"ErrorCreatingAppSession(disk full)", "AwaitingAppChanges"},
       false,
       true,
       AppState::kStarting},
      {"stdout pipe cannot be opened",
       [](RunnerFixture& f) {
         f.executor.reader.output = kCounterApp;
         // A missing pipe costs the lines of that stream and nothing more: the error is printed
         // ahead of StartedApp and the app runs on.
         f.executor.app.stdout_pipe_fails = true;
       },
       {"ErrorGettingAppOutputStream(stdout)", "StartedApp", "AwaitingAppChanges"},
       true,
       false,
       AppState::kRunning},
      {"stderr pipe cannot be opened",
       [](RunnerFixture& f) {
         f.executor.reader.output = kCounterApp;
         f.executor.app.stderr_pipe_fails = true;
       },
       {"ErrorGettingAppOutputStream(stderr)", "StartedApp", "AwaitingAppChanges"},
       true,
       false,
       AppState::kRunning},
      {"app cannot start",
       [](RunnerFixture& f) {
         f.executor.reader.output = kCounterApp;
         // Unlike a failure to create the session, a failed start does not raise the exit, so a
         // later save can try again.
         f.executor.app.start_error = Error("exec: \"python\": permission denied");
       },
       {"ErrorStartingApp(exec: \"python\": permission denied)", "AwaitingAppChanges"},
       false,
       false,
       AppState::kNotRunning,
       Kind::kStartFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunnerFixture f;
    c.arrange(f);
    f.runner.Run();
    EXPECT_THAT(f.output.Messages(), ElementsAreArray(c.messages));
    // A command may have been made for the app without starting, as when the start is refused, so
    // the flag is checked and not just the length of the list.
    bool started = !f.executor.apps.empty() && f.executor.apps.back()->started;
    EXPECT_EQ(started, c.app_started);
    EXPECT_EQ(f.ExitRaised(), c.exit_raised);
    auto status = f.status.Current();
    EXPECT_EQ(status.state, c.state);
    // The kinds are compared as optionals, so an unexpected problem fails a row just as a missing
    // one does.
    EXPECT_EQ(status.problem ? std::optional(status.problem->kind) : std::nullopt, c.problem);
  }
}

TEST(AppRunner, KillsThePreviousAppEachCycleAndIgnoresAFailedKill) {
  RunnerFixture f;
  f.executor.reader.output = kCounterApp;
  // This is the error for a process that ended before it was killed. It must neither be reported
  // nor keep the next app from starting.
  f.executor.app.kill_error = Error("os: process already finished");
  f.runner.Run();
  f.runner.Run();
  ASSERT_EQ(f.executor.apps.size(), 2u);
  // The kill belongs to the second cycle, which ends the first app before it starts its own.
  EXPECT_EQ(f.executor.apps[0]->kills, 1);
  EXPECT_TRUE(f.executor.apps[1]->started);
  EXPECT_THAT(f.output.Messages(),
              ElementsAre("StartedApp", "AwaitingAppChanges", "StartedApp", "AwaitingAppChanges"));
}

TEST(AppRunner, ReadsWhileThePreviousAppEndsAndStartsTheNextOnlyOnceItHasEnded) {
  RunnerFixture f;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;
  // The reader and the kill may run on different threads, so the list of events is guarded. The
  // notification wakes the kill handler, which waits for the second read.
  auto note = [&](std::string what) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(what));
    changed.notify_all();
  };
  f.executor.reader.output = kCounterApp;
  f.executor.reader.on_output = [&] { note("read"); };
  f.executor.app.on_start = [&] { note("start"); };
  // The old app takes its time to end: until the second read has begun, or 5 s if it never does.
  f.executor.app.on_kill = [&] {
    // Takes the lock itself instead of calling note: the mutex is not recursive, and the wait
    // below needs the lock held. While it waits the lock is released, so the second read can be
    // noted.
    std::unique_lock lock(mutex);
    events.push_back("kill");
    // If reads only began after the old app had ended, the count would stay at 1. The wait would
    // then run out after 5 s and "ended" would precede the second "read", so the test fails
    // instead of hanging.
    changed.wait_for(lock, std::chrono::seconds(5),
                     [&] { return std::ranges::count(events, "read") == 2; });
    events.push_back("ended");
  };
  // There is no previous app in the first cycle, so its events are just "read" and "start"; the
  // kill comes with the second call.
  f.runner.Run();
  f.runner.Run();
  // The second read begins before or after the kill, but always before the old app has ended.
  EXPECT_THAT(events, AnyOf(ElementsAre("read", "start", "kill", "read", "ended", "start"),
                            ElementsAre("read", "start", "read", "kill", "ended", "start")));
}

TEST(AppRunner, FailedCycleLeavesNoAppAndTheNextGoodOneReusesTheSession) {
  RunnerFixture f;
  f.executor.reader.output = kCounterApp;
  f.runner.Run();
  auto first = f.store.Read(0);
  ASSERT_TRUE(first);

  f.executor.reader.output = R"({"error": {"appsyntax": {"msg": "bad", "context": "x(",
                                 "pos": {"line": 1, "offset": 2}}}})";
  f.runner.Run();
  // The old app is ended even though the new definition turns out to be broken, so code that no
  // longer matches the file does not keep running.
  EXPECT_EQ(f.executor.apps[0]->kills, 1);
  EXPECT_EQ(f.executor.apps.size(), 1u) << "no app starts after a broken read";

  f.executor.reader.output = kCounterApp;
  f.runner.Run();
  // The count goes from 1 to 2: the broken cycle in between made no app command at all.
  EXPECT_EQ(f.executor.apps.size(), 2u);
  EXPECT_EQ(f.executor.apps[1]->kills, 0);
  auto again = f.store.Read(0);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first) << "same session, same element IDs";
}

TEST(AppRunner, AppliesAdditionsThenRemovalsThenLabelsAsServer) {
  RunnerFixture f;
  // The first cycle gives the session old and keep. The second definition drops old, relabels keep
  // and brings in n1, n2 and n3, so one update holds all three sorts of change.
  f.executor.reader.output = R"({"app": {"name": "A", "elements": [
      {"name": "old", "label": "Old", "type": "string", "default": ""},
      {"name": "keep", "label": "Keep", "type": "string", "default": ""}]}})";
  f.runner.Run();

  std::stop_source end;
  // Two subscribers with different client IDs watch the same session. The runner makes its changes
  // as "server", so the browser should see them and the subscriber of that name should not.
  auto browser = f.service.Subscribe(end.get_token(), "0", "browser-1");
  auto own = f.service.Subscribe(end.get_token(), "0", "server");
  f.executor.reader.output = R"({"app": {"name": "A", "elements": [
      {"name": "keep", "label": "Kept", "type": "string", "default": ""},
      {"name": "n1", "label": "N1", "type": "number", "default": 0},
      {"name": "n2", "label": "N2", "type": "number", "default": 0},
      {"name": "n3", "label": "N3", "type": "number", "default": 0}]}})";
  // Drops whatever the first cycle recorded, so that the order checked below is that of the update
  // alone.
  f.store.calls.clear();
  f.runner.Run();
  EXPECT_THAT(f.store.calls,
              ElementsAre("add n1", "add n2", "add n3", "remove old", "update keep"));
  // Events may still be on their way when Run returns. The loop below takes only what has already
  // arrived and stops at the first gap, so without this wait it could miss some.
  f.service.WaitForPendingEvents();

  std::vector<std::string> events;
  while (auto e = browser.Channel()->TryReceive()) {
    EXPECT_EQ((*e)->source_client_id, "server");
    const auto& element = (*e)->Element();
    events.push_back(fmt::format("{} {} {}", (*e)->Type(), element.name, element.label));
  }
  // Removals reach subscribers on a task of the service's own, so only additions keep their
  // order relative to each other here.
  EXPECT_THAT(events,
              ::testing::IsSupersetOf({"RemovedElement old Old", "UpdatedElement keep Kept"}));
  std::vector<std::string> added;
  for (const auto& e : events) {
    if (e.starts_with("Added")) added.push_back(e);
  }
  EXPECT_THAT(added, ElementsAre("AddedElement n1 N1", "AddedElement n2 N2", "AddedElement n3 N3"));
  // Three additions, one removal and one update make five; the subset check above would not notice
  // an extra or repeated event.
  EXPECT_EQ(events.size(), 5u);
  EXPECT_FALSE(own.Channel()->TryReceive()) << "the runner's own events are not echoed to it";
}

TEST(AppRunner, ReportsEachFailedElementAndStillStartsTheApp) {
  RunnerFixture f;
  f.executor.reader.output = R"({"app": {"name": "A", "elements": [
      {"name": "a", "label": "A", "type": "string", "default": ""}, {"name": "b", "label": "B", "type": "string", "default": ""}]}})";
  f.runner.Run();
  // Switched on only after the first cycle, since the update needs a session with a and b to work
  // on.
  f.store.fail_add = f.store.fail_remove = f.store.fail_update = true;
  f.executor.reader.output = R"({"app": {"name": "A", "elements": [
      {"name": "b", "label": "B2", "type": "string", "default": ""},
      {"name": "c", "label": "C", "type": "string", "default": ""}, {"name": "d", "label": "D", "type": "string", "default": ""}]}})";
  f.runner.Run();
  // The second definition adds c and d, drops a and relabels b: two failed additions, one failed
  // removal and one failed update, in that order. A failure does not cut the remaining changes
  // short, and StartedApp still follows.
  EXPECT_THAT(f.output.Messages(),
              ElementsAre("StartedApp", "AwaitingAppChanges", "ErrorUpdateAddingElement",
                          "ErrorUpdateAddingElement", "ErrorUpdateRemovingElement",
                          "ErrorUpdateUpdatingElement", "StartedApp", "AwaitingAppChanges"));
}

TEST(AppRunner, EchoesBothStreamsLineByLine) {
  RunnerFixture f;
  f.executor.reader.output = kCounterApp;
  f.executor.app.output = "Hello\n";
  // Three cases in one text: %s must come through as plain text and not as a format, the CR before
  // the line feed is dropped, and the last piece is printed although no line feed ends it.
  f.executor.app.stderr_text = "warn 100%s\r\nlast without newline";
  f.runner.Run();
  // The streams are read in the background, so the lines may arrive after Run has returned. Three
  // are expected, one from standard output and two from standard error.
  ASSERT_TRUE(f.output.WaitFor([](const auto& calls) {
    return std::count_if(calls.begin(), calls.end(), [](const std::string& c) {
             return c.starts_with("PrintAppLogLine(");
           }) >= 3;
  }));
  auto calls = f.output.Calls();
  // The two streams are read independently, so the order of lines between them is left open.
  EXPECT_THAT(calls,
              ::testing::IsSupersetOf({"PrintAppLogLine(Hello)", "PrintAppLogLine(warn 100%s)",
                                       "PrintAppLogLine(last without newline)"}));
  // The fake's streams have their text before the process starts: none of it may overtake
  // the line that says the app started.
  auto first_line = std::find_if(calls.begin(), calls.end(), [](const std::string& c) {
    return c.starts_with("PrintAppLogLine(");
  });
  EXPECT_LT(std::find(calls.begin(), calls.end(), "StartedApp"), first_line)
      << ::testing::PrintToString(calls);
}

TEST(AppRunner, ShutdownTerminatesTheAppAndStopsLaterCycles) {
  RunnerFixture f;
  f.executor.reader.output = kCounterApp;
  f.runner.Run();
  f.runner.Shutdown(std::chrono::milliseconds(10));
  // Shutdown asks the app to terminate, which the fake counts apart from the kills made between
  // cycles.
  EXPECT_EQ(f.executor.apps[0]->terminations, 1);
  f.runner.Run();
  // The counts stay at 1 because a Run after the shutdown returns without a read or a start.
  EXPECT_EQ(f.executor.readers.size(), 1u);
  EXPECT_EQ(f.executor.apps.size(), 1u);
}

/// Waits (up to a generous bound, against hangs) until the status satisfies `pred`.
bool WaitForStatus(DevStatus& status, const std::function<bool(const DevStatusSnapshot&)>& pred) {
  // The order of the locals matters: the lock is released first, then the watch ends, and only
  // then do the condition variable and mutex go that its callback uses.
  std::mutex m;
  std::condition_variable cv;
  auto watch = status.Watch([&] {
    // Taking the mutex keeps a change from slipping in between the check of `pred` and the start
    // of the wait, where its notification would be lost.
    std::lock_guard lock(m);
    cv.notify_all();
  });
  std::unique_lock lock(m);
  // Looks at the status before it first waits, so a change that came before the watch still
  // counts. On a timeout it returns what `pred` says at that point.
  return cv.wait_for(lock, std::chrono::seconds(30), [&] { return pred(status.Current()); });
}

TEST(AppRunner, PageSeesTheAppProcessEndOnItsOwn) {
  RunnerFixture f;
  f.executor.reader.output = kCounterApp;
  f.executor.app.exits_with = "exit status 3";
  f.runner.Run();
  // The end of the process is noticed outside Run, so the state may still be running when Run
  // returns.
  ASSERT_TRUE(WaitForStatus(f.status, [](const auto& s) { return s.state == AppState::kExited; }));
  EXPECT_EQ(f.status.Current().exit_status, "exit status 3");

  // The next app has to stay up, or the running state expected below could already have turned
  // into exited.
  f.executor.app.exits_with.reset();
  f.runner.Run();
  EXPECT_EQ(f.status.Current().state, AppState::kRunning);
  // A new start clears the exit status of the app before it.
  EXPECT_EQ(f.status.Current().exit_status, "");
}

TEST(AppRunner, NewerSaveOrShutdownEndsABlockedReadWithoutAWord) {
  for (bool shutdown : {false, true}) {
    SCOPED_TRACE(shutdown ? "shutdown" : "superseded");
    RunnerFixture f;
    Channel<int> reading(8);
    f.executor.reader.output_blocks = true;
    f.executor.reader.on_output = [&reading] { reading.TrySend(1); };
    std::stop_source superseded;
    // Run blocks for as long as the read does, so it needs a thread of its own while the test ends
    // it from outside.
    std::jthread cycle([&] { f.runner.Run(superseded.get_token()); });
    // Ends the read only once it has really begun; an earlier stop could finish the cycle before
    // there was a reader to end.
    ASSERT_TRUE(testing::ReceiveWithin(reading));
    EXPECT_EQ(f.status.Current().state, AppState::kStarting);

    if (shutdown) {
      f.runner.Shutdown(std::chrono::milliseconds(10));
    } else {
      superseded.request_stop();
    }
    // The join comes before the checks, so the cycle's thread no longer touches the fakes while
    // they are read.
    cycle.join();
    EXPECT_EQ(f.executor.readers.at(0)->stopped_outputs, 1) << "the reader was ended";
    EXPECT_THAT(f.output.Messages(), ElementsAre()) << "no read error, no waiting line";
    EXPECT_TRUE(f.executor.apps.empty());

    // The reader now answers at once. What follows tells the two ways apart: a superseded runner
    // works again at the next save, while one that was shut down does not.
    f.executor.reader.output_blocks = false;
    f.executor.reader.output = kCounterApp;
    f.runner.Run();
    if (shutdown) {
      // Still the one reader of the blocked cycle.
      EXPECT_EQ(f.executor.readers.size(), 1u) << "no cycle after a shutdown";
    } else {
      EXPECT_THAT(f.output.Messages(), ElementsAre("StartedApp", "AwaitingAppChanges"));
    }
  }
}

TEST(AppRunner, ActionReportsGoToTheStatusNotToTheConsole) {
  RunnerFixture f;
  f.executor.reader.output = kCounterApp;
  const std::string marker(kAppReportMarker);
  // Element 1 fails and stays failed. Element 7 fails and then reports a null error, which clears
  // its entry. Text that is not JSON and a report without an action are dropped: they change
  // nothing in the status and are not echoed either. The plain lines around them are echoed as
  // usual.
  f.executor.app.stderr_text =
      "before\n" + marker +
      R"({"action": "1", "error": {"type": "ZeroDivisionError", "message": "division by zero", )"
      R"("traceback": "Traceback (most recent call last):\nZeroDivisionError: division by zero"}})" +
      "\n" + marker + R"({"action": "7", "error": {"type": "E", "message": "", "traceback": ""}})" +
      "\n" + marker + R"({"action": "7", "error": null})" + "\n" + marker + "not json\n" + marker +
      R"({"error": null})" + "\nafter\n";
  f.executor.app.output = marker + "{}\n";  // only standard error carries reports
  f.runner.Run();
  // The line "after" follows the reports on the same stream, so once it has been printed they have
  // been dealt with. Standard output is read separately and needs a condition of its own.
  ASSERT_TRUE(f.output.WaitFor([](const auto& calls) {
    return std::count(calls.begin(), calls.end(), "PrintAppLogLine(after)") == 1 &&
           std::count(calls.begin(), calls.end(), "PrintAppLogLine(\x1equorvane:{})") == 1;
  }));
  std::vector<std::string> echoed;
  for (const auto& c : f.output.Calls()) {
    if (c.starts_with("PrintAppLogLine")) echoed.push_back(c);
  }
  // An exact match, since the point is also what is missing: no report from standard error may
  // show up among the echoed lines.
  EXPECT_THAT(echoed,
              ::testing::UnorderedElementsAre("PrintAppLogLine(before)", "PrintAppLogLine(after)",
                                              "PrintAppLogLine(\x1equorvane:{})"));
  EXPECT_THAT(
      f.status.Current().action_errors,
      ElementsAre(ActionError{
          .element_id = "1",
          .type = "ZeroDivisionError",
          .message = "division by zero",
          .traceback = "Traceback (most recent call last):\nZeroDivisionError: division by zero"}));
}

TEST(LineSplitter, SplitsAtLineFeedsAndBoundsLongLines) {
  struct Case {
    std::vector<std::string> chunks;
    std::size_t max;
    std::vector<std::string> lines;
  };
  // With a limit of 4, "abcdefgh" and its line feed give "abcd" and "efgh": the line feed closes
  // the second piece and adds no empty line. A CR at the end of one chunk is held until the next
  // chunk shows whether a line feed follows, so "a\r" then "\nb" gives "a" and "b".
  const std::vector<Case> cases = {
      {{"Hello\n"}, 64, {"Hello"}},
      {{"a\r\nb\n"}, 64, {"a", "b"}},
      {{"a\r", "\nb"}, 64, {"a", "b"}},  // CR and LF in different reads
      {{"x\ry\n"}, 64, {"x\ry"}},        // a CR elsewhere stays
      {{"\n\n"}, 64, {"", ""}},
      {{"par", "tial"}, 64, {"partial"}},     // last line without LF
      {{"abcdefgh\n"}, 4, {"abcd", "efgh"}},  // cut; the line feed ends the last piece
      {{"abcdef"}, 4, {"abcd", "ef"}},
  };
  for (const auto& c : cases) {
    LineSplitter splitter(c.max);
    std::vector<std::string> lines;
    auto emit = [&](std::string_view l) { lines.emplace_back(l); };
    for (const auto& chunk : c.chunks) splitter.Feed(chunk, emit);
    // Hands out what is left without a line feed, such as "partial" from its two chunks. After
    // text that ends in a line feed it adds nothing.
    splitter.Finish(emit);
    EXPECT_EQ(lines, c.lines) << c.chunks.front();
  }
}

TEST(ParseAppDefinition, FollowsTheJsonRules) {
  struct Case {
    std::string text;
    bool ok;
    bool has_app = false;
    bool has_error = false;
  };
  // Accepted are white space around the object, keys in another case, unknown keys, and null,
  // which counts as absent. Refused are an empty text, anything but white space after the object,
  // a top level that is no object, and values of the wrong type, such as a line of 1.5 or an
  // object where the list of elements belongs.
  const std::vector<Case> cases = {
      {std::string(kCounterApp), true, true, false},
      {"  \n{\"APP\": {\"Name\": \"x\"}, \"extra\": 1}\n ", true, true, false},
      {"{\"app\": null, \"error\": null}", true, false, false},
      {"{}", true, false, false},
      {"{\"error\": {\"appnotfound\": {\"app\": \"X\", \"found_apps\": [\"A\"]}}}", true, false,
       true},
      {"{} {}", false},
      {"{}garbage", false},
      {"", false},
      {"[]", false},
      {"{\"error\": {\"appsyntax\": {\"pos\": {\"line\": 1.5}}}}", false},
      {"{\"app\": {\"elements\": {}}}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseAppDefinition(c.text);
    // Has to be an ASSERT: the lines below read the parsed value, which does not exist if the
    // parse failed.
    ASSERT_EQ(parsed.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(parsed->app.has_value(), c.has_app);
    EXPECT_EQ(parsed->error.has_value(), c.has_error);
  }
}

TEST(ParseAppDefinition, LinksNestedElementsToTheirParents) {
  auto parsed = ParseAppDefinition(R"({"app": {"name": "A", "elements": [
      {"name": "box", "type": "container", "elements": [{"name": "inner", "type": "string", "default": ""}]}]}})");
  ASSERT_TRUE(parsed);
  ASSERT_TRUE(parsed->app);
  const auto& inner = parsed->app->elements.at(0).elements.at(0);
  // The path runs from the outermost parent to the element itself, so it comes out right only if
  // inner is linked to its container.
  EXPECT_THAT(inner.GetPath(), ElementsAre("box", "inner"));
}

TEST(ParseAppDefinition, ReadsEveryErrorRecord) {
  // Four records in a single error object: each is filled in on its own and none shuts out
  // another.
  auto parsed = ParseAppDefinition(R"({"error": {
      "modulenotfound": {"module": "numpy"},
      "appnotfound": {"app": "X", "found_apps": ["A", "B"]},
      "appsyntax": {"msg": "m", "context": "c", "pos": {"line": 3, "offset": 7}},
      "unknown": {"typename": "ValueError", "traceback": "tb"}}})");
  ASSERT_TRUE(parsed);
  ASSERT_TRUE(parsed->error);
  const auto& e = *parsed->error;
  EXPECT_EQ(e.module_not_found->module, "numpy");
  EXPECT_THAT(e.app_not_found->found_apps, ElementsAre("A", "B"));
  EXPECT_EQ(e.syntax->pos.line, 3u);
  EXPECT_EQ(e.syntax->pos.offset, 7u);
  EXPECT_EQ(e.unknown->traceback, "tb");
}

}  // namespace
}  // namespace qv::appdev
