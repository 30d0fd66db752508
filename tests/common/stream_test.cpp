/*
 * Checks pull-based streams over a channel: values pass through the conversion steps only when
 * polled, and wait requests travel back to the channel. The tests poll and send on one thread, so
 * each result is exact.
 */
#include "common/stream.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

// What a poll gave, as text: the value, "(not yet)" or "(ended)".
template <typename T>
std::string Take(Stream<T>& s) {
  auto v = s.poll();
  if (v.HasValue()) {
    // The branch must be chosen at compile time, as std::to_string has no overload for strings.
    if constexpr (std::is_same_v<T, std::string>) return *v;
    else return std::to_string(*v);
  }
  return v.IsEnded() ? "(ended)" : "(not yet)";
}

TEST(Stream, MapAndFilterMapConvertAsValuesAreTakenAndKeepTheEnd) {
  auto channel = std::make_shared<Channel<int>>(8);
  int converted = 0;
  Stream<std::string> s =
      StreamOf(channel)
          .FilterMap([](int v) { return v % 2 == 0 ? std::optional<int>(v / 2) : std::nullopt; })
          .Map([&](int v) {
            ++converted;
            return "#" + std::to_string(v);
          });
  EXPECT_EQ(Take(s), "(not yet)");
  ASSERT_TRUE(channel->Send(1));
  ASSERT_TRUE(channel->Send(4));
  ASSERT_TRUE(channel->Send(3));
  // Three values are queued by now, yet the counter moves only with a poll.
  EXPECT_EQ(converted, 0) << "nothing is converted ahead of the taker";
  EXPECT_EQ(Take(s), "#2");  // 1 skipped on the way
  EXPECT_EQ(Take(s), "(not yet)");  // 3 skipped, nothing behind it yet
  ASSERT_TRUE(channel->Send(6));
  channel->Close();
  // Closing does not discard the queued 6; the end shows only after it.
  EXPECT_EQ(Take(s), "#3");
  EXPECT_EQ(Take(s), "(ended)");
  // Only 4 and 6 passed the filter, so Map never saw 1 or 3.
  EXPECT_EQ(converted, 2);
}

TEST(Stream, WaitingGoesToTheSourceThroughEveryStep) {
  auto channel = std::make_shared<Channel<int>>(8);
  Stream<int> s = StreamOf(channel).Map([](int v) { return v + 1; });
  int woken = 0;
  s.wait([&] { ++woken; });
  EXPECT_EQ(woken, 0);
  ASSERT_TRUE(channel->Send(1));
  // One registration gives one call; waiting again takes a new one.
  EXPECT_EQ(woken, 1);
  s.wait([&] { ++woken; });  // a value is there: at once
  EXPECT_EQ(woken, 2);
  EXPECT_EQ(Take(s), "2");
}

TEST(Stream, AChannelStreamEndsOnStopAndHoldsItsOwner) {
  auto channel = std::make_shared<Channel<int>>(8);
  ASSERT_TRUE(channel->Send(1));
  auto owner = std::make_shared<int>(0);
  std::weak_ptr<int> watched = owner;
  std::stop_source stop;
  {
    // The owner is moved in, so the stream now holds the only reference.
    Stream<int> s = StreamOf(channel, stop.get_token(), std::move(owner));
    EXPECT_FALSE(watched.expired());
    stop.request_stop();
    EXPECT_EQ(Take(s), "(ended)") << "a queued value is not given once stopped";
    bool woken = false;
    // An ended stream wakes at once; otherwise a waiter would hang.
    s.wait([&] { woken = true; });
    EXPECT_TRUE(woken);
  }
  EXPECT_TRUE(watched.expired());
  // A null channel gives a stream that has already ended.
  Stream<int> none = StreamOf<int>(nullptr);
  EXPECT_EQ(Take(none), "(ended)");
}

}  // namespace
}  // namespace qv
