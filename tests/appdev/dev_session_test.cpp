/*
 * Runs a whole DevSession against a fake executor, file watcher, clock and output, plus a stub
 * server start that counts starts and closes. Sessions that must be told to stop run on a second
 * thread: the test waits for an output message or a channel signal, acts through the fakes, calls
 * SignalExit and takes the exit status from the future. Sessions that should end by themselves run
 * directly on the test thread. Waiting before acting matters, because the watcher, readers and
 * apps come into being as the session proceeds.
 */
#include "appdev/dev_session.h"

#include <chrono>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes.h"
#include "support/temp_dir.h"

namespace qv::appdev {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeClock;
using testing::FakeExecutor;
using testing::FakeWatcherFactory;
using testing::RecordingOutput;
using qv::testing::TempDir;
using qv::testing::WriteFile;

// The callbacks handed to the session capture this fixture, so it must outlive the session. Tests
// therefore declare the fixture first, then the session, then the future, which are destroyed in
// reverse order.
struct SessionFixture {
  TempDir dir;
  // Initialized from dir, so it has to stay declared after it.
  std::string app = dir / "app.py";
  FakeExecutor executor;
  FakeWatcherFactory watchers;
  FakeClock clock;
  RecordingOutput output;
  std::optional<Error> server_error;
  // Atomic because the server's own task writes the counters while the test thread polls them.
  std::atomic<int> server_starts = 0;
  std::atomic<int> server_closes = 0;
  std::function<void()> while_server_starts;  // runs inside the start, as a slow start would
  std::optional<DevServerOptions> server_options;
  // Set this before Make, which passes its value on; server_error and while_server_starts are
  // instead looked up when the server starts.
  std::function<Status(const std::string&)> open_in_browser;

  // The file is empty but must exist for the session to get past its module check. What the app
  // contains comes from the canned reader output, whose app name matches the class name given in
  // Make.
  SessionFixture() {
    WriteFile(app, "");
    executor.reader.output = R"({"app": {"name": "MyApp", "elements": [
        {"name": "count", "label": "Count", "type": "number", "default": 0}]}})";
  }

  // An empty module selects the fixture's existing app.py. Signal handling is off, so tests end a
  // session through SignalExit.
  std::unique_ptr<DevSession> Make(std::string module = "", std::string host = "127.0.0.1") {
    return std::make_unique<DevSession>(
        DevSessionOptions{
            .python_interpreter_path = "py",
            .app_module_path = module.empty() ? app : module,
            .app_class_name = "MyApp",
            .port = "7123",
            .host = host,
            .path = "/bin",
            .app_stop_grace = 10ms,
            .handle_signals = false,
        },
        DevSessionDeps{
            .executor = executor,
            .file_watcher_factory = watchers,
            .clock = clock,
            .output = output,
            .start_server = [this](const DevServerOptions& o) -> Result<RunningServer> {
              // Recorded ahead of the hook and the error, so the options are there even for a
              // start that stalls or fails.
              server_options.emplace(o);
              if (while_server_starts) while_server_starts();
              // A failed start returns before it is counted and hands out no close callback, so
              // both counters stay at 0.
              if (server_error) return Fail(*server_error);
              ++server_starts;
              return RunningServer{.port = 7123, .close = [this] { ++server_closes; }};
            },
            .open_in_browser = open_in_browser,
        });
  }

  /// The server starts on a task of its own, so the first cycle can finish before it; a session
  /// ended before that never starts it. Tests that look at the server wait for it first.
  bool WaitForServerStart() {
    // Uses real time, since the fake clock moves only when a test sets it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (server_starts == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return server_starts > 0;
  }

  // Compares whole messages, arguments included: "StartingApp" does not count
  // "StartingApp(localhost:7123)". The result is a number, so passing it straight to WaitFor means
  // at least once, while tests needing an exact cycle compare it with 1 or 2. The name is copied
  // so that the predicate does not depend on the caller's view.
  static auto Count(std::string_view name) {
    return [name = std::string(name)](const std::vector<std::string>& calls) {
      return std::count(calls.begin(), calls.end(), name);
    };
  }
};

TEST(DevSession, StartsRestartsOnChangeAndStops) {
  SessionFixture f;
  auto session = f.Make();
  auto status = std::async(std::launch::async, [&] { return session->Run(); });
  ASSERT_TRUE(f.output.WaitFor([&](auto& c) { return SessionFixture::Count("AwaitingAppChanges")(c) == 1; }));

  f.clock.Set(2s);
  ASSERT_TRUE(f.watchers.watcher->GetEvents().Send(FileEvent{f.app, kWrite}));
  // The first cycle already left one such message, so only a count of 2 shows that the restarted
  // app is up.
  ASSERT_TRUE(f.output.WaitFor([&](auto& c) { return SessionFixture::Count("AwaitingAppChanges")(c) == 2; }));
  ASSERT_TRUE(f.WaitForServerStart());

  session->SignalExit();
  EXPECT_EQ(status.get(), 0);
  EXPECT_THAT(f.output.Messages(),
              ElementsAre("StartingApp(localhost:7123)", "StartedApp", "AwaitingAppChanges",
                          "FileUpdatedRestartingApp", "StartedApp", "AwaitingAppChanges",
                          "Stopping"));
  // Run has returned by now, so the session thread no longer changes these records.
  ASSERT_EQ(f.executor.apps.size(), 2u);
  EXPECT_EQ(f.executor.apps[0]->kills, 1) << "the restart kills the old app";
  EXPECT_EQ(f.executor.apps[1]->terminations, 1) << "the session stops its app on exit";
  EXPECT_EQ(f.executor.apps[1]->args.back(), "0");
  EXPECT_THAT(f.executor.apps[1]->args, ::testing::Contains("http://127.0.0.1:7123/query"));
  // Two apps ran but one server served both: a restart replaces the app alone.
  EXPECT_EQ(f.server_starts, 1);
  EXPECT_EQ(f.server_closes, 1);
  ASSERT_TRUE(f.server_options);
  EXPECT_EQ(f.server_options->port, "7123");
  EXPECT_EQ(f.server_options->graphql_path, "/query");
  EXPECT_EQ(f.server_options->playground_path, "/playground");
  EXPECT_TRUE(f.server_options->app_sessions.Read(0)) << "the server sees the runner's session";
}

TEST(DevSession, ListensWhereAskedAndPointsTheAppAndBrowserThere) {
  // The starting line names a loopback or wildcard server "localhost"; the app and the browser
  // get the loopback address it listens on, which resolves without a name service.
  struct Case {
    std::string host;
    std::string said;
    std::string reached;
  } cases[] = {
      {"127.0.0.1", "localhost", "127.0.0.1"},
      {"0.0.0.0", "localhost", "127.0.0.1"},
      {"::", "localhost", "[::1]"},
      {"::1", "localhost", "[::1]"},
      {"localhost", "localhost", "localhost"},
      {"192.0.2.7", "192.0.2.7", "192.0.2.7"},
      {"2001:db8::7", "[2001:db8::7]", "[2001:db8::7]"},
      {"devbox.lan", "devbox.lan", "devbox.lan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // Messages, apps and counters accumulate, so each case needs a fresh fixture.
    SessionFixture f;
    auto session = f.Make("", c.host);
    auto status = std::async(std::launch::async, [&] { return session->Run(); });
    ASSERT_TRUE(f.output.WaitFor([&](auto& calls) { return SessionFixture::Count("AwaitingAppChanges")(calls) == 1; }));
    ASSERT_TRUE(f.WaitForServerStart());
    session->SignalExit();
    EXPECT_EQ(status.get(), 0);
    ASSERT_TRUE(f.server_options);
    // The server gets the host unaltered; only the announced and reached forms are translated.
    EXPECT_EQ(f.server_options->host, c.host);
    EXPECT_EQ(f.output.Messages().front(), "StartingApp(" + c.said + ":7123)");
    ASSERT_EQ(f.executor.apps.size(), 1u);
    EXPECT_THAT(f.executor.apps[0]->args, ::testing::Contains("http://" + c.reached + ":7123/query"));
    EXPECT_THAT(f.executor.apps[0]->args, ::testing::Contains("ws://" + c.reached + ":7123/query"));
  }
}

TEST(DevSession, EndsWithStatusOneBeforeRunningTheApp) {
  struct Case {
    std::string name;
    std::function<void(SessionFixture&)> arrange;
    // Empty falls back to the fixture's existing file, so in that case the watcher error alone
    // ends the session.
    std::string module;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing module", [](SessionFixture&) {}, "/nonexistent/app.py",
       "AppModuleNotFound(stat /nonexistent/app.py: No such file or directory)"},
      {"watcher cannot be set up",
       [](SessionFixture& f) { f.watchers.create_error = Error("inotify_init1: no space"); }, "",
       "ErrorWatchingAppFiles"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionFixture f;
    c.arrange(f);
    EXPECT_EQ(f.Make(c.module)->Run(), 1);
    EXPECT_THAT(f.output.Messages(), ElementsAre("StartingApp(localhost:7123)", c.message));
    EXPECT_TRUE(f.executor.readers.empty());
  }
}

TEST(DevSession, ServerThatCannotServeEndsTheSessionWithStatusOne) {
  SessionFixture f;
  f.server_error = Error("address already in use");
  EXPECT_EQ(f.Make()->Run(), 1);
  auto messages = f.output.Messages();
  // The server starts on its own task, so app messages may fall on either side of this one; only
  // its presence and the final "Stopping" are fixed.
  EXPECT_THAT(messages, ::testing::Contains("ErrorServingApp(7123)"));
  EXPECT_EQ(messages.back(), "Stopping");
  EXPECT_EQ(f.server_closes, 0);
}

// The session ends while its server is still starting: the ending waits for the start and
// closes what it started, so nothing is left serving.
TEST(DevSession, EndingWhileTheServerStartsClosesItOnceStarted) {
  SessionFixture f;
  Channel<int> starting(1);
  Channel<int> proceed(1);
  f.while_server_starts = [&] {
    starting.TrySend(1);
    // Holds the start open until the test sends, before server_starts is incremented.
    proceed.Receive();
  };
  auto session = f.Make();
  auto status = std::async(std::launch::async, [&] { return session->Run(); });
  ASSERT_TRUE(testing::ReceiveWithin(starting));
  session->SignalExit();
  // Must come before the release below: it shows the ending began while the start was still
  // blocked. Releasing first could let the start finish early and test only an ordinary close.
  ASSERT_TRUE(f.output.WaitFor(SessionFixture::Count("Stopping")));
  proceed.Send(1);
  EXPECT_EQ(status.get(), 0);
  EXPECT_EQ(f.server_starts, 1);
  EXPECT_EQ(f.server_closes, 1);
}

TEST(DevSession, ASaveDuringAStuckReadStartsANewCycleAtOnce) {
  SessionFixture f;
  Channel<int> reading(8);
  f.executor.reader.output_blocks = true;
  f.executor.reader.on_output = [&reading] { reading.TrySend(1); };
  auto session = f.Make();
  auto status = std::async(std::launch::async, [&] { return session->Run(); });
  // Ensures the first read is under way, so the save interrupts it rather than preceding it.
  ASSERT_TRUE(testing::ReceiveWithin(reading));

  // The fix: this read answers. Set before the save, which is what hands it to the session.
  f.executor.reader.output_blocks = false;
  f.clock.Set(2s);
  ASSERT_TRUE(f.watchers.watcher->GetEvents().Send(FileEvent{f.app, kWrite}));
  ASSERT_TRUE(f.output.WaitFor(SessionFixture::Count("AwaitingAppChanges")));

  session->SignalExit();
  EXPECT_EQ(status.get(), 0);
  // No "StartedApp" comes before the restart message, because the first cycle never got past its
  // read.
  EXPECT_THAT(f.output.Messages(),
              ElementsAre("StartingApp(localhost:7123)", "FileUpdatedRestartingApp", "StartedApp",
                          "AwaitingAppChanges", "Stopping"));
  ASSERT_EQ(f.executor.readers.size(), 2u);
  EXPECT_EQ(f.executor.readers[0]->stopped_outputs, 1) << "the stuck reader was ended";
  // Two readers but one app: the interrupted cycle launched nothing.
  ASSERT_EQ(f.executor.apps.size(), 1u);
}

TEST(DevSession, OpensTheBrowserOnceTheServerListensWhenAsked) {
  SessionFixture f;
  // Room for several sends, so a second opening would still be queued for the last check.
  Channel<std::string> opened(8);
  f.open_in_browser = [&opened](const std::string& url) -> Status {
    opened.TrySend(url);
    return Fail("no display to open a browser on");  // not reported: the start line has the address
  };
  auto session = f.Make("", "0.0.0.0");
  auto status = std::async(std::launch::async, [&] { return session->Run(); });
  EXPECT_EQ(testing::ReceiveWithin(opened), "http://127.0.0.1:7123/");
  ASSERT_TRUE(f.output.WaitFor(SessionFixture::Count("AwaitingAppChanges")));
  session->SignalExit();
  EXPECT_EQ(status.get(), 0);
  // The exact list also shows that the failed opening adds no message and does not end the
  // session.
  EXPECT_THAT(f.output.Messages(), ElementsAre("StartingApp(localhost:7123)", "StartedApp",
                                               "AwaitingAppChanges", "Stopping"));
  EXPECT_EQ(opened.TryReceive(), std::nullopt) << "opened once";
}

TEST(DevSession, FolderAsModulePassesTheExistenceCheck) {
  SessionFixture f;
  auto session = f.Make(f.dir.path().string());
  auto status = std::async(std::launch::async, [&] { return session->Run(); });
  ASSERT_TRUE(f.output.WaitFor(SessionFixture::Count("AwaitingAppChanges")));
  session->SignalExit();
  EXPECT_EQ(status.get(), 0);
  ASSERT_EQ(f.executor.readers.size(), 1u);
  // The folder reaches the reader as given, without a file name appended.
  EXPECT_EQ(f.executor.readers[0]->args[3], f.dir.path().string());
}

}  // namespace
}  // namespace qv::appdev
