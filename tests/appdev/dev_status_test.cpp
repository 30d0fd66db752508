/*
 * Drives DevStatus directly, on one thread and with a hand-moved clock, through the events of a
 * development session: cycles, problems, process ends and action results. After the calls, the
 * tests compare the snapshot that Current returns, including the version that changes with it.
 * Running returns a value that identifies one process run, and Exited must be given that value so
 * that late news of an older run can be told apart.
 */
#include "appdev/dev_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes.h"

namespace qv::appdev {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

AppProblem Problem(std::string title) {
  return AppProblem{.kind = AppProblem::Kind::kSyntaxError, .title = std::move(title)};
}

TEST(DevStatus, FollowsTheCyclesOfTheApp) {
  FakeClock clock;
  DevStatus status(clock);
  EXPECT_EQ(status.Current().state, AppState::kStarting);

  // A broken save: the problem shows until a later cycle has read the file.
  status.NotRunning(Problem("broken"));
  clock.Set(3s);
  status.CycleStarted();
  clock.Set(5500ms);
  auto loading = status.Current();
  EXPECT_EQ(loading.state, AppState::kStarting);
  EXPECT_EQ(loading.state_age, 2500ms) << "how long the read has taken so far";
  // The cycle began at 3s and the clock now reads 5.5s, hence the age of 2.5s. Starting the cycle
  // left the old problem in place; Loaded is what clears it.
  EXPECT_EQ(loading.problem->title, "broken");
  status.Loaded();
  EXPECT_EQ(status.Current().problem, std::nullopt);

  auto first = status.Running();
  status.Exited(first, "exit status 1");
  EXPECT_EQ(status.Current().state, AppState::kExited);
  EXPECT_EQ(status.Current().exit_status, "exit status 1");

  // The end of a process that a restart killed is no exit of its own.
  status.CycleStarted();
  // The next CycleStarted makes this run outdated. Its exit is then reported twice, while the new
  // cycle is starting and while the third run is up, and must change the state neither time.
  auto second = status.Running();
  status.CycleStarted();
  status.Exited(second, "signal: killed");
  EXPECT_EQ(status.Current().state, AppState::kStarting);
  auto third = status.Running();
  status.Exited(second, "signal: killed");
  EXPECT_EQ(status.Current().state, AppState::kRunning);
  status.Exited(third, "exit status 0");
  EXPECT_EQ(status.Current().state, AppState::kExited);
  EXPECT_EQ(status.Current().exit_status, "exit status 0");
}

TEST(DevStatus, KeepsTheLastErrorOfEachActionUntilItSucceeds) {
  FakeClock clock;
  DevStatus status(clock);
  status.ActionFinished("3", ActionError{.type = "ValueError", .message = "one"});
  status.ActionFinished("5", ActionError{.type = "KeyError", .message = "k"});
  status.ActionFinished("3", ActionError{.type = "ValueError", .message = "two"});
  auto errors = status.Current().action_errors;
  ASSERT_EQ(errors.size(), 2u);
  // A repeated failure replaces the element's entry and moves it to the end: failures of 3, 5, 3
  // leave 5, 3.
  EXPECT_EQ(errors[0].element_id, "5");
  EXPECT_EQ(errors[1].element_id, "3");
  EXPECT_EQ(errors[1].message, "two");

  auto version = status.Current().version;
  status.ActionFinished("7", std::nullopt);
  EXPECT_EQ(status.Current().version, version) << "a success with no error shown changes nothing";
  status.ActionFinished("3", std::nullopt);
  ASSERT_EQ(status.Current().action_errors.size(), 1u);
  EXPECT_EQ(status.Current().action_errors[0].element_id, "5");

  // The app process names the elements, so the list is bounded; the oldest goes first.
  for (std::size_t i = 0; i < kMaxActionErrors + 10; ++i) {
    status.ActionFinished(std::to_string(100 + i), ActionError{.type = "E"});
  }
  // Element 5 was still listed, so kMaxActionErrors + 11 entries compete for kMaxActionErrors
  // places. The eleven oldest go, which are 5 and 100 to 109, leaving 110 in front.
  errors = status.Current().action_errors;
  ASSERT_EQ(errors.size(), kMaxActionErrors);
  EXPECT_EQ(errors.front().element_id, std::to_string(110));
  EXPECT_EQ(errors.back().element_id, std::to_string(100 + kMaxActionErrors + 9));
}

TEST(DevStatus, WatchersHearOfEveryChangeWhileTheyHoldTheHandle) {
  FakeClock clock;
  DevStatus status(clock);
  std::vector<std::uint64_t> seen;
  // The callback calls Current itself, so a watcher must be able to read the status from inside
  // its notification, and must find the new version there.
  auto handle = status.Watch([&] { seen.push_back(status.Current().version); });
  status.CycleStarted();
  status.Loaded();  // no problem to clear: no change
  status.Running();
  EXPECT_THAT(seen, ::testing::ElementsAre(1u, 2u));
  handle.reset();
  status.CycleStarted();
  EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
}  // namespace qv::appdev
