/*
 * Runs the development status schema in process, with no web server in between. The tests change a
 * DevStatus directly and read it back as JSON through a GraphQL executor built over it. The same
 * selection serves a one-off query and a subscription, whose poll and wait are driven by hand on
 * the test's own thread.
 */
#include "devapi/dev_status_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "graphql/execution/document.h"

namespace qv::devapi {
namespace {

using Json = nlohmann::ordered_json;
using appdev::AppProblem;

/// A clock that stands still at its start.
class StillClock final : public MonotonicClock {
 public:
  // Every reading is the same instant, so the expected answer can state stateMillis as exactly
  // 0.0.
  TimePoint Now() override { return TimePoint{}; }
  std::chrono::nanoseconds Since(TimePoint t) override { return TimePoint{} - t; }
  bool SleepUntil(TimePoint, std::stop_token) override { return false; }
};

// Starts at the brace, so that putting "query" or "subscription" in front makes a complete
// document.
constexpr std::string_view kSelection = R"({
  devStatus {
    state stateMillis exitStatus
    problem { kind title notes { text hint } context line column }
    actionErrors { elementId type message traceback }
  }
})";

struct Endpoint {
  StillClock clock;
  // Built from the clock, which therefore has to be declared before it.
  appdev::DevStatus status{clock};
  std::shared_ptr<graphql::Executor> executor;

  Endpoint() {
    auto built = NewDevStatusSchema(status);
    EXPECT_TRUE(built) << (built ? "" : built.error().Message());
    if (built) executor = *built;
  }

  graphql::Request Request(std::string_view operation, graphql::Context* context = nullptr) {
    auto document = graphql::Prepare(executor->schema(), std::string(operation) + std::string(kSelection));
    EXPECT_TRUE(document);
    graphql::Request r;
    if (document) r.document = *document;
    r.context = context;
    return r;
  }
  Json Query() { return Json::parse(executor->ExecuteOnce(Request("query"))); }
};

TEST(DevStatusEndpoint, AnswersTheStatusAsTheConsoleWordedIt) {
  Endpoint e;
  e.status.CycleStarted();
  e.status.NotRunning(AppProblem{
      .kind = AppProblem::Kind::kSyntaxError,
      .title = "A syntax error occurred, loading your app module 'app.py': invalid syntax",
      .notes = {{"The error occurred in \"app.py\", line 3, column 7:"}, {"advice", true}},
      .context = "x = (1 +",
      .position = appdev::AppCodeCoordinate{3, 7},
  });
  e.status.ActionFinished("4", appdev::ActionError{.type = "ValueError", .message = "bad", .traceback = "tb"});
  EXPECT_EQ(e.Query(), Json::parse(R"({"data": {"devStatus": {
      "state": "NOT_RUNNING", "stateMillis": 0.0, "exitStatus": null,
      "problem": {"kind": "SYNTAX_ERROR",
                  "title": "A syntax error occurred, loading your app module 'app.py': invalid syntax",
                  "notes": [{"text": "The error occurred in \"app.py\", line 3, column 7:", "hint": false},
                            {"text": "advice", "hint": true}],
                  "context": "x = (1 +", "line": 3, "column": 7},
      "actionErrors": [{"elementId": "4", "type": "ValueError", "message": "bad", "traceback": "tb"}]}}})"));

  // Unknown coordinates (0) and ones beyond GraphQL's Int are null; problems without a
  // context have none.
  e.status.NotRunning(AppProblem{.kind = AppProblem::Kind::kSyntaxError, .title = "t",
                                 .position = appdev::AppCodeCoordinate{0, 1ull << 40}});
  // The column was 2^40, or 1,099,511,627,776, while GraphQL's Int ends at 2,147,483,647.
  auto problem = e.Query()["data"]["devStatus"]["problem"];
  EXPECT_EQ(problem["line"], nullptr);
  EXPECT_EQ(problem["column"], nullptr);
  EXPECT_EQ(problem["context"], nullptr);

  // Running returns a value that Exited takes back, which ties the exit to this run.
  auto run = e.status.Running();
  e.status.Exited(run, "exit status 1");
  auto exited = e.Query()["data"]["devStatus"];
  EXPECT_EQ(exited["state"], "EXITED");
  EXPECT_EQ(exited["exitStatus"], "exit status 1");
}

TEST(DevStatusEndpoint, SubscriptionGivesTheStatusThenEachChangeWithoutWaitingOnAThread) {
  Endpoint e;
  graphql::Context context;
  std::stop_source end;
  context.stop = end.get_token();
  auto subscription = e.executor->StartSubscription(e.Request("subscription", &context));

  // Polls once without blocking and folds the three outcomes into one string: the state's name,
  // "(ended)" or "(not yet)".
  auto take = [&]() -> std::string {
    auto r = subscription.poll();
    if (r.HasValue()) return Json::parse(*r)["data"]["devStatus"]["state"];
    return r.IsEnded() ? "(ended)" : "(not yet)";
  };
  EXPECT_EQ(take(), "STARTING") << "the status at once";
  EXPECT_EQ(take(), "(not yet)");

  // A plain int read straight after each change, so the callbacks must run inside the call that
  // causes them.
  int woken = 0;
  // One wait gives one wake-up: Running raises the count to 1 and CycleStarted leaves it there
  // until wait is called again.
  subscription.wait([&] { ++woken; });
  EXPECT_EQ(woken, 0);
  e.status.Running();
  EXPECT_EQ(woken, 1) << "a change wakes the waiting subscriber";
  e.status.CycleStarted();  // changes coalesce: the next poll gives the latest status
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(take(), "STARTING");
  EXPECT_EQ(take(), "(not yet)");

  e.status.Running();
  // Had wait only looked out for later changes, the Running just before it would go unannounced.
  subscription.wait([&] { ++woken; });  // changed already: at once
  EXPECT_EQ(woken, 2);
  EXPECT_EQ(take(), "RUNNING");

  subscription.wait([&] { ++woken; });
  end.request_stop();
  EXPECT_EQ(woken, 3) << "the end wakes the waiting subscriber";
  EXPECT_EQ(take(), "(ended)");
}

}  // namespace
}  // namespace qv::devapi
