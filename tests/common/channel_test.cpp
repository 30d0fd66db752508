#include "common/channel.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(ChannelTest, DeliversInOrderAcrossThreadsWithBackPressure) {
  Channel<int> ch(2);
  std::jthread producer([&] {
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(ch.Send(i));
    ch.Close();
  });
  std::vector<int> got;
  while (auto v = ch.Receive()) got.push_back(*v);
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[i], i);
}

TEST(ChannelTest, CloseReleasesBlockedSenderAndDrains) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.Send(1));
  EXPECT_FALSE(ch.TrySend(2));
  std::jthread sender([&] { EXPECT_FALSE(ch.Send(3)); });
  ch.Close();
  sender.join();
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), std::nullopt);
  EXPECT_FALSE(ch.Send(4));
}

TEST(ChannelTest, StopTokenReleasesWaiters) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.Send(1));
  std::stop_source stop;
  std::jthread sender([&] { EXPECT_FALSE(ch.Send(2, stop.get_token())); });
  Channel<int> empty(1);
  std::jthread receiver([&] { EXPECT_EQ(empty.Receive(stop.get_token()), std::nullopt); });
  stop.request_stop();
  sender.join();
  receiver.join();
  EXPECT_EQ(ch.Size(), 1u);
}

// A waiter woken by a stop returns while the stopping thread may still be inside its stop
// callback; leaving the wait must not depend on a wake-up that can be lost. With a runtime
// whose semaphore loses wake-ups without a futex (GCC 12 on Windows), this hung within a few
// hundred rounds.
TEST(ChannelTest, StopRequestedFromAnotherThreadAlwaysEndsTheWait) {
  constexpr int kRounds = 3000;
  for (int i = 0; i < kRounds; ++i) {
    Channel<int> ch(1);
    std::stop_source stop;
    std::jthread receiver([&] { EXPECT_EQ(ch.Receive(stop.get_token()), std::nullopt); });
    stop.request_stop();
  }
}

TEST(ChannelTest, ParkedValuesKeepTheirPlaceAndTheirSendersAreTold) {
  Channel<int> ch(2);
  std::vector<std::string> told;
  auto tell = [&](std::string name) { return [&told, name](bool delivered) { told.push_back(name + (delivered ? " in" : " out")); }; };
  EXPECT_EQ(ch.SendOrPark(1, tell("1")), SendResult::kSent);
  EXPECT_EQ(ch.SendOrPark(2, tell("2")), SendResult::kSent);
  EXPECT_EQ(ch.SendOrPark(3, tell("3")), SendResult::kParked);
  EXPECT_EQ(ch.SendOrPark(4, tell("4")), SendResult::kParked);
  // Room made by a take goes to the oldest parked value, not to a later sender.
  EXPECT_FALSE(ch.TrySend(5));
  EXPECT_TRUE(told.empty());
  EXPECT_EQ(*ch.Poll(), 1);
  EXPECT_EQ(told, (std::vector<std::string>{"3 in"}));
  EXPECT_FALSE(ch.TrySend(5));
  EXPECT_EQ(*ch.Poll(), 2);
  EXPECT_EQ(*ch.Poll(), 3);
  EXPECT_EQ(told, (std::vector<std::string>{"3 in", "4 in"}));
  EXPECT_TRUE(ch.TrySend(5));
  EXPECT_EQ(ch.SendOrPark(6, tell("6")), SendResult::kParked);
  ch.Close();
  EXPECT_EQ(told.back(), "6 out");
  EXPECT_EQ(ch.SendOrPark(7, tell("7")), SendResult::kClosed);
  // What was queued before the close is still read, then the end.
  EXPECT_EQ(*ch.Poll(), 4);
  EXPECT_EQ(*ch.Poll(), 5);
  EXPECT_TRUE(ch.Poll().IsEnded());
}

TEST(ChannelTest, ReadersThatMustNotBlockAreWokenBySendsAndClose) {
  Channel<int> ch(1);
  EXPECT_FALSE(ch.Poll().HasValue());
  EXPECT_FALSE(ch.Poll().IsEnded());
  int wakes = 0;
  ch.WhenReadable([&] { ++wakes; });
  EXPECT_EQ(wakes, 0);
  std::jthread sender([&] { ASSERT_TRUE(ch.Send(7)); });
  sender.join();
  EXPECT_EQ(wakes, 1);
  ch.WhenReadable([&] { ++wakes; });  // a value is there: at once
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(*ch.Poll(), 7);
  ch.WhenReadable([&] { ++wakes; });
  ch.Close();
  EXPECT_EQ(wakes, 3);
  // A blocked sender and a parked one both wait behind the queue in order.
  Channel<int> full(1);
  ASSERT_TRUE(full.TrySend(1));
  bool parked_in = false;
  ASSERT_EQ(full.SendOrPark(2, [&](bool in) { parked_in = in; }), SendResult::kParked);
  std::jthread blocked([&] { EXPECT_TRUE(full.Send(3)); });
  EXPECT_EQ(full.Receive(), 1);
  EXPECT_TRUE(parked_in);
  EXPECT_EQ(full.Receive(), 2);
  EXPECT_EQ(full.Receive(), 3);
}

TEST(ChannelTest, UnbufferedSendWaitsForTheReceiverAndWithdrawsWhenGivenUp) {
  {
    // Nobody receives: the value is not left behind in the channel.
    Channel<int> ch(0);
    EXPECT_FALSE(ch.TrySend(1));
    std::stop_source give_up;
    bool sent = true;
    std::jthread sender([&] { sent = ch.Send(2, give_up.get_token()); });
    give_up.request_stop();
    sender.join();
    EXPECT_FALSE(sent);
    EXPECT_EQ(ch.TryReceive(), std::nullopt);
    EXPECT_EQ(ch.Size(), 0u);
  }
  {
    // Close withdraws an offer that nobody took.
    Channel<int> ch(0);
    std::jthread sender([&] { EXPECT_FALSE(ch.Send(3)); });
    while (ch.Size() == 0) std::this_thread::yield();
    ch.Close();
    sender.join();
    EXPECT_EQ(ch.Receive(), std::nullopt);
  }
  {
    // Each send returns only after its value was taken, so a sender is never ahead by one.
    Channel<int> ch(0);
    std::atomic<int> returned = 0;
    std::jthread sender([&] {
      for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(ch.Send(i));
        returned = i + 1;
      }
    });
    for (int i = 0; i < 100; ++i) {
      EXPECT_LE(returned.load(), i);
      EXPECT_EQ(ch.Receive(), i);
    }
  }
}

}  // namespace
}  // namespace qv
