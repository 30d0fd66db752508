/*
 * Checks how raw file events become change notices, with a clock set by hand and a fake watcher in
 * place of the system's. WatchFixture starts a watch on app.py with an interval of one second; a
 * test then sets the clock, sends an event and takes the notice from the change channel. After a
 * write that is held back, a test waits for the watch to sleep on the clock before moving it on.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "appdev/watcher.h"
#include "fakes.h"

namespace qv::appdev {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeWatcherFactory;
using testing::ReceiveWithin;

// The clock and the factory are declared before the watch and so are destroyed after it.
struct WatchFixture {
  FakeClock clock;
  FakeWatcherFactory factory;
  std::unique_ptr<AppChangeWatch> watch;

  WatchFixture() {
    auto w = WatchAppChanges("app.py", factory, clock, 1s);
    EXPECT_TRUE(w);
    if (w) watch = std::move(*w);
  }
  /// Moves the clock, then delivers one event.
  void At(std::chrono::nanoseconds t, const std::string& name, std::uint32_t op = kWrite) {
    // The clock moves before the event is sent, so the watch judges the event at time `t` or
    // later.
    clock.Set(t);
    ASSERT_TRUE(factory.watcher->GetEvents().Send(FileEvent{name, op}));
  }
  std::optional<std::string> Next() { return ReceiveWithin(watch->Changes()); }
};

// The start counts like a notice at 0 s. A write is announced at once only when more than 1 s has
// passed since the last notice; otherwise it waits for the interval to end.
TEST(WatchAppChanges, LeadingEdgeThrottleWithTrailingNotice) {
  WatchFixture f;
  EXPECT_THAT(f.factory.watcher->added, ::testing::ElementsAre("app.py"));

  f.At(500ms, "a");  // inside the first interval: held back
  ASSERT_TRUE(f.clock.WaitForSleeper()) << "a dropped write schedules a trailing notice";
  f.clock.Set(1500ms);
  EXPECT_EQ(f.Next(), "a") << "the held-back write is announced when the interval ends";

  f.At(2200ms, "b");  // 0.7 s after that notice: held back again
  ASSERT_TRUE(f.clock.WaitForSleeper());
  f.clock.Set(2700ms);
  EXPECT_EQ(f.Next(), "b");

  f.At(3900ms, "c");  // 1.2 s after the last notice: announced at once
  EXPECT_EQ(f.Next(), "c");
}

TEST(WatchAppChanges, WriteMoreThanOneIntervalAfterStartIsAnnouncedAtOnce) {
  WatchFixture f;
  f.At(1500ms, "first");
  EXPECT_EQ(f.Next(), "first");
}

// At 1 s the elapsed time equals the interval and does not exceed it, so the write is held back
// until one nanosecond later.
TEST(WatchAppChanges, WriteExactlyOneIntervalLaterIsHeldBack) {
  WatchFixture f;
  f.At(1s, "edge");
  ASSERT_TRUE(f.clock.WaitForSleeper()) << "elapsed must exceed the interval";
  f.clock.Set(1s + 1ns);
  EXPECT_EQ(f.Next(), "edge");
}

// The three writes come 100, 200 and 300 ms after n0. At 2600 ms, 1.1 s after n0, only n3 is
// announced, and n4 follows 1.4 s later.
TEST(WatchAppChanges, SeveralDroppedWritesGiveOneTrailingNoticeForTheLast) {
  WatchFixture f;
  f.At(1500ms, "n0");
  EXPECT_EQ(f.Next(), "n0");
  f.At(1600ms, "n1");
  f.At(1700ms, "n2");
  f.At(1800ms, "n3");
  // Two more events: the second is taken only after n3 has been fully judged.
  f.At(1800ms, "sync", kChmod);
  f.At(1800ms, "sync", kChmod);
  ASSERT_TRUE(f.clock.WaitForSleeper());
  f.clock.Set(2600ms);
  EXPECT_EQ(f.Next(), "n3");
  f.At(4000ms, "n4");
  EXPECT_EQ(f.Next(), "n4") << "nothing else was pending";
}

TEST(WatchAppChanges, NoticeIsHandedOverOnlyWhenTakenAndNeverAfterStop) {
  WatchFixture f;
  f.At(1500ms, "pending");
  // The watch task offers the notice; nobody takes it.
  while (f.watch->Changes().Size() == 0) std::this_thread::yield();
  f.watch->Stop();
  EXPECT_EQ(f.watch->Changes().Receive(), std::nullopt)
      << "a notice that was never taken is not delivered once watching has stopped";
}

TEST(WatchAppChanges, EventsWithoutWriteNeverNotify) {
  WatchFixture f;
  for (std::uint32_t op : {std::uint32_t{kCreate}, std::uint32_t{kRemove}, std::uint32_t{kRename},
                           std::uint32_t{kChmod}, std::uint32_t{kCreate | kRemove | kChmod}}) {
    // At 5 s a write would be announced at once, so a wrongly accepted event would arrive ahead of
    // "write".
    f.At(5s, "other-op", op);
  }
  f.At(5s, "write", kWrite | kChmod);
  EXPECT_EQ(f.Next(), "write");
}

TEST(WatchAppChanges, FacilityErrorIsLoggedAndWatchingGoesOn) {
  WatchFixture f;
  ASSERT_TRUE(f.factory.watcher->GetErrors().Send(Error("inotify: event queue overflowed")));
  f.At(2s, "after-error");
  EXPECT_EQ(f.Next(), "after-error");
}

TEST(WatchAppChanges, ClosedFacilityClosesTheChangeChannel) {
  WatchFixture f;
  f.factory.watcher->GetEvents().Close();
  EXPECT_EQ(f.Next(), std::nullopt);
  EXPECT_TRUE(f.watch->Changes().Closed());
  EXPECT_TRUE(f.factory.watcher->closed);
}

TEST(WatchAppChanges, SetUpFailures) {
  FakeClock clock;
  {
    FakeWatcherFactory factory;
    factory.create_error = Error("inotify_init1: too many open files");
    auto w = WatchAppChanges("app.py", factory, clock, 1s);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Message(), "inotify_init1: too many open files");
  }
  {
    FakeWatcherFactory factory;
    factory.watcher->add_error = Error("app.py: No such file or directory");
    bool closed_at_end = false;
    // The fake reports through a flag held by the test, which can be read after the failed call
    // without touching the watcher.
    factory.watcher->closed_at_end = &closed_at_end;
    auto w = WatchAppChanges("app.py", factory, clock, 1s);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Message(), "app.py: No such file or directory");
    EXPECT_TRUE(closed_at_end) << "the watcher is closed when the path cannot be added";
  }
}

}  // namespace
}  // namespace qv::appdev
